// What the command routines share besides reading the request (request.h)
// and building the reply (reply.h): the result codes and arguments they give
// the middleware, the room of its output buffers, and the entry and exit
// lines of a handler.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Midvale.h"
#include "reply.h"
#include "request.h"
#include "zvlog.h"

namespace sockvane {

// Result codes the service gives itself, by the middleware's names.
constexpr uint32_t kInvalidParameter = ZVCTRL_INVALID_PARAMETER;  // ERROR_INVALID_PARAMETER
constexpr uint32_t kNotSupported = 50;                            // ERROR_NOT_SUPPORTED
constexpr uint32_t kWrongPin = ZVCTRL_ERR_VERIFY_PIN;
constexpr uint32_t kNoMemory = ZVCTRL_ERR_MEMORY;
constexpr uint32_t kBufferTooSmall = ZVCTRL_ERR_BUFFER_TOO_SMALL;

// Arguments of the middleware calls.
constexpr uint32_t kSignCert = 1;     // the signing certificate or key (0: encryption)
constexpr uint32_t kEncryptionCert = 0;
constexpr uint32_t kKeyInfoApps = 2;  // ZVCtrl_GetKeyInfo: the application list
constexpr uint32_t kKeyTypeRsa1024 = 1;
constexpr uint32_t kReserved = 0;     // an argument the middleware does not read
constexpr uint32_t kItemPublicKey = ZVCTRL_CERT_ITEM_PUBLIC_KEY;
constexpr uint32_t kItemCommonName = ZVCTRL_CERT_ITEM_COMMON_NAME;
constexpr uint32_t kItemSubject = ZVCTRL_CERT_ITEM_SUBJECT;
constexpr uint32_t kItemOrg = ZVCTRL_CERT_ITEM_ORG;

// Room for what the middleware writes without a length argument: the fixed
// sizes of its interface (Midvale.h).
constexpr size_t kDeviceNameRoom = ZVCTRL_DEVICE_NAME_SIZE;
constexpr size_t kNameListRoom = ZVCTRL_NAME_LIST_SIZE;
constexpr size_t kFileListRoom = ZVCTRL_FILE_LIST_SIZE;
constexpr size_t kSerialRoom = ZVCTRL_KEY_SERIAL_SIZE;
constexpr size_t kCnRoom = ZVCTRL_COMMON_NAME_SIZE;
constexpr size_t kSubjectRoom = ZVCTRL_SUBJECT_SIZE;
constexpr size_t kCertTimeRoom = ZVCTRL_CERT_TIME_SIZE;
constexpr size_t kPublicKeyRoom = ZVCTRL_PUBLIC_KEY_TEXT_SIZE;
constexpr size_t kShortKeyRoom = ZVCTRL_SHORT_KEY_TEXT_SIZE;
constexpr size_t kBlobSignatureRoom = ZVCTRL_BLOB_SIGNATURE_TEXT_SIZE;
constexpr size_t kErrorMsgRoom = ZVCTRL_ERROR_MSG_SIZE;

// Capacities the commands pass with a length argument. Certificates: the
// inline commands read into 2048 bytes, the others into room for the
// largest certificate.
constexpr size_t kInlineCertRoom = 2048;
constexpr size_t kCertRoom = 3072;
constexpr size_t kCertDataRoom = 4096;  // "WS_getCertificate"
constexpr size_t kKeyInfoRoom = ZVCTRL_KEY_INFO_SIZE;
constexpr size_t kOrgRoom = 512;        // "O=" and a value of up to 255 bytes
constexpr size_t kCertKeyRoom = 80;     // an SM2 public key bit string
constexpr size_t kPlainRoom = 1024;     // decrypted SM2 data
// The SM2 commands' signature and cipher texts (the middleware takes the
// length as the room the text has).
constexpr size_t kShortSignatureRoom = 4096;
constexpr size_t kCipherTextRoom = 4352;
constexpr size_t kRandomRoom = 1024;    // random bytes (12 or 8 are asked for)
constexpr size_t kPkcs10Room = 8192;
// Base64 lines of exported certificates and keys must fit these, with their NUL.
constexpr size_t kInlineLinesRoom = 2048;
constexpr size_t kLinesRoom = 4096;
constexpr size_t kRandomLinesRoom = 1024;

static_assert(kCertRoom >= ZVCTRL_MAX_CERT_SIZE && kCertDataRoom >= ZVCTRL_MAX_CERT_SIZE,
              "room for the largest certificate");
static_assert(kSubjectRoom >= kOrgRoom && kOrgRoom > 255 + 3, "room for the subject items");

// Handlers bracket their work with the log module's tracing helper:
// ZVTRACE(log, __func__); ... rv = log.done(call(...));
// which stamps the lines with the handler's own file and line.

// A zero-filled output buffer of a middleware call with one spare byte, so the
// text in it always ends. Wiped when released.
class OutBuf {
 public:
  explicit OutBuf(size_t size) : b_(size + 1, 0) {}
  ~OutBuf();
  // The same, or null when the memory cannot be had.
  static std::unique_ptr<OutBuf> tryMake(size_t size);
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;
  char* chars() { return b_.data(); }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(b_.data()); }
  size_t size() const { return b_.size() - 1; }
  // Its size as the in/out length of a call.
  uint32_t capacity() const { return static_cast<uint32_t>(size()); }
  // The text up to the first NUL.
  std::string text() const { return std::string(b_.data()); }
  // A length the middleware reported, kept within the buffer.
  uint32_t clamp(uint32_t len) const { return len < size() ? len : static_cast<uint32_t>(size()); }

 private:
  std::vector<char> b_;
};

// The last step of a handler: prints r into reply and hands back its result.
int Finish(Reply& r, ReplyBuffer& reply, uint32_t rv);
// "Result" (the code, signed) and the status pair, then Finish.
int FinishWithResult(Reply& r, ReplyBuffer& reply, uint32_t rv);

// The provisional parameter message of the file, seal and software-certificate
// commands: adds "ResultMsg" "ERROR_INVALID_PARAMETER" to r, tests that texts
// hold text and that others are present (in that order), and removes the
// message again when every test passed. False when one failed.
// Its log lines carry the calling handler's file and line.
bool ArgumentsPass(Reply& r, const cJSON* req, const char* handler, std::initializer_list<const char*> texts,
                   std::initializer_list<const char*> others = {}, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());

// The refusal of an argument that passed the member tests but may not be used
// (a file name that leaves its folder, a local path or page not allowed):
// "ResultMsg" "ERROR_INVALID_PARAMETER" again, then "Status" 87.
void RefuseArgument(Reply& r);

// Texts that name files, folders, certificates or URLs, each converted whole
// to the middleware's code page (GBK) into its string. When GBK cannot hold
// one of them (no name may stand for another), the refusal is logged under
// handler, RefuseArgument answers and the result is false.
bool NamesToAnsi(Reply& r, const char* handler, std::initializer_list<std::pair<const char*, std::string*>> names);

// Reads a whole file of the key: its size first (*infoFailed tells that this
// query failed), then its bytes into data; the read is offered the file's size,
// plus one when withNul is set. A file whose bytes could not go into a reply
// of room bytes is not read (kBufferTooSmall).
uint32_t ReadKeyFile(const char* device, const char* file, size_t room, bool withNul, std::string& data,
                     bool* infoFailed);

}  // namespace sockvane
