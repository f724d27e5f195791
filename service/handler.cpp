// Helpers shared by the command handlers: an output buffer that is wiped when released, the last
// steps that print a reply and return a code, and argument checks that leave a provisional
// "ResultMsg" in the reply when they fail. It also converts names to the middleware's code page
// and reads whole key files. ReadKeyFile must query a file's size before reading it, because that
// size decides whether the read is tried and how large its buffer is.
#define ZVLOG_VARIANT Service
#include "handler.h"

#include <openssl/crypto.h>

#include <new>

#include "Fun_Init/Fun_Init.h"
#include "textutil.h"
#include "zvlog.h"

namespace sockvane {

// The whole vector is wiped, the spare NUL byte included, so nothing the middleware wrote outlives
// the buffer.
OutBuf::~OutBuf() { OPENSSL_cleanse(b_.data(), b_.size()); }

// Returns null instead of letting bad_alloc escape, so a huge reported file size becomes kNoMemory
// in ReadKeyFile rather than an exception in a handler.
std::unique_ptr<OutBuf> OutBuf::tryMake(size_t size) {
  try {
    return std::make_unique<OutBuf>(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int Finish(Reply& r, ReplyBuffer& reply, uint32_t rv) {
  r.send(reply);
  return static_cast<int>(rv);
}

int FinishWithResult(Reply& r, ReplyBuffer& reply, uint32_t rv) {
  // "Result" and the status pair are added before Finish prints the reply, so both always reach
  // the client with the same code that is returned.
  r.signedCode("Result", rv).status(rv);
  return Finish(r, reply, rv);
}

bool ArgumentsPass(Reply& r, const cJSON* req, const char* handler, std::initializer_list<const char*> texts,
                   std::initializer_list<const char*> others, const char* file, int line) {
  // The message goes in first and is removed only when both tests pass, so every early return
  // leaves the reply already marked as a parameter error.
  r.text("ResultMsg", "ERROR_INVALID_PARAMETER");
  bool notText = false;
  if (FirstWithoutText(req, texts, handler, &notText, file, line)) return false;
  if (others.size() && FirstAbsent(req, others, handler, file, line)) return false;
  r.remove("ResultMsg");
  return true;
}

void RefuseArgument(Reply& r) { r.text("ResultMsg", "ERROR_INVALID_PARAMETER").code("Status", kInvalidParameter); }

bool NamesToAnsi(Reply& r, const char* handler, std::initializer_list<std::pair<const char*, std::string*>> names) {
  for (const auto& [text, ansi] : names) {
    // A null text is converted as an empty one rather than refused.
    if (Utf8ToAnsi(text ? text : "", *ansi)) continue;
    ZVLOG(zvlog::W, kInvalidParameter, "%s: a name the system's code page cannot hold", handler);
    RefuseArgument(r);
    return false;
  }
  return true;
}

uint32_t ReadKeyFile(const char* device, const char* file, size_t room, bool withNul, std::string& data,
                     bool* infoFailed) {
  data.clear();
  FILEATTRIBUTE attr{};
  uint32_t rv = mw::ZVCtrl_GetFileInfo(device, file, &attr);
  *infoFailed = rv != 0;
  if (rv != 0) return rv;
  // Sizes are taken in size_t, so the room for the NUL cannot wrap.
  size_t size = attr.FileSize;
  // A file must leave one byte of the reply's room free: with room 4096, a FileSize of 4095 is
  // read and 4096 is refused.
  if (size >= room) return kBufferTooSmall;  // more than a reply can carry
  std::unique_ptr<OutBuf> buf = OutBuf::tryMake(size);  // with a spare byte for the NUL
  if (!buf) return kNoMemory;
  // With withNul set, the read is offered the OutBuf's spare byte as well, one more than the
  // file's size.
  uint32_t len = buf->capacity() + (withNul ? 1u : 0u);
  rv = mw::ZVCtrl_ReadFile(device, file, buf->bytes(), &len);
  // clamp keeps a reported length that exceeds the buffer from reading past it.
  if (rv == 0) data.assign(buf->chars(), buf->clamp(len));
  return rv;
}

}  // namespace sockvane
