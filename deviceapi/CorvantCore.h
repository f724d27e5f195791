// What every KX export shares: the common frame (start-up status, entry and
// exit lines, no exception out), the registry of live connections and the
// handle check, the reader's named mutex, the device table and the PIN-value
// derivation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "Corvant/KxApi.h"
#include "CorvantInit.h"
#include "CosAPI/CosApdu.h"
#include "CosAPI/CosTransport.h"
#include "zvlog.h"
#include "zvwall.h"

// The frame of every export: the common wall (zvwall.h) with the device
// API's policy. The start-up failure is answered before anything else, then
// the entry line (the named log mutex is opened by the first export and
// kept); no exception leaves, one is logged and answered 8. The body logs
// under the export's name:
//
//   KX_API uint32_t KXName(args) {
//     KX_BEGIN;
//     ...
//     KX_END;
//   }
#define KX_BEGIN return ::zvwall::Run<::kx::Wall>({__func__, __FILE__, __LINE__}, ZVWALL_BODY
#define KX_END \
  })

// The exit line of the common frame, then the result.
#define KX_RETURN(rc)                                                                                    \
  do {                                                                                                   \
    const uint32_t kxRc_ = (rc);                                                                         \
    ZVLOG(kxRc_ ? zvlog::E : zvlog::I, kxRc_, "dwRet = %d , 0x%08x \n", static_cast<int>(kxRc_), kxRc_); \
    return kxRc_;                                                                                        \
  } while (0)

// A missing required pointer: 87 at once, without the exit line.
#define KX_BAD_ARG()                                                             \
  do {                                                                           \
    ZVLOG(zvlog::E, 87u, "return ERROR_INVALID_PARAMETER");                      \
    return 87u;                                                                  \
  } while (0)

// The first failing step ends the export with its status.
#define KX_TRY(expr)                          \
  do {                                        \
    const uint32_t kxStep_ = (expr);          \
    if (kxStep_ != 0) KX_RETURN(kxStep_);     \
  } while (0)

namespace kx {

constexpr uint32_t kBadParameter = 87;
constexpr uint32_t kShortBuffer = 8;
constexpr uint32_t kNoMemory = 6;
constexpr uint32_t kNotFound = 1;
constexpr uint32_t kNoPinValue = 0x88000008;
constexpr size_t kPinValueLen = 6;
constexpr size_t kMaxPinLen = 64;
constexpr size_t kSerialLen = 8;
constexpr size_t kSerialTextLen = 16;

// An exception caught at an export's edge (allocation): logged, 8.
uint32_t Unexpected(const char* func);

struct Wall : zvwall::Defaults {
  static constexpr zvlog::Variant kVariant = zvlog::Variant::DeviceApi;
  static constexpr zvwall::Lines kLines = zvwall::Lines::kEntryOnly;
  static constexpr uint32_t kNoMemory = kShortBuffer;
  static constexpr uint32_t kFailure = kShortBuffer;
  struct Lock {
    Lock() { ::corvant::LogMutex(); }
  };
  static uint32_t Admit() { return ::corvant::BindStatus(); }
  static void Caught(const char* name, uint32_t /*status*/, const char* /*what*/) { Unexpected(name); }
};

// The transport's entry points; Call answers 0xE0020007 for one it lacks.
const CosTransport& Dm();
template <typename F, typename... A>
uint32_t Call(F fn, A... args) {
  return fn ? fn(args...) : cosapi::kTransportNotBound;
}

// Registry of live connections, under the transaction lock.
void Register(KXCardContext* h);
void Unregister(KXCardContext* h);
// 0 for a live connection; 87 for a null, unknown or freed one.
uint32_t CheckHandle(const KXCardContext* h);

// The reader's named mutex (reader name + "_ZVCSPApi_Mutex_Name_5.0"): taken
// without time-out and kept in the record until left.
uint32_t EnterDeviceMutex(KXCardContext* h);
void LeaveDeviceMutex(KXCardContext* h);

// Device table: 32 entries, filled from the transport's reader list.
uint32_t LoadDeviceTable();
// Enters the serial text of a connected key; 1 when the name is not listed.
uint32_t EnterSerial(const char* reader, const std::string& serialText);
// The serial text of a reader name; 1 when the name is not in the table.
uint32_t SerialOfReader(const char* reader, std::string* serialText);
// Whether an entry carries exactly this serial text.
bool SerialListed(const std::string& serialText);
// A removed key: its container-cache flag is cleared (name and serial stay).
void ForgetRemoved(const char* reader);
// This process's container-cache flag of a reader: set once it wrote the
// key's cache (SetContainerCacheFlag gives 1 for a name not in the table).
bool ContainerCacheFlag(const char* reader);
uint32_t SetContainerCacheFlag(const char* reader);
std::string SerialText(const uint8_t serial[kSerialLen]);

// PIN text (1 to 64 characters) to its 6-byte value; 87 for a null text.
uint32_t DerivePinValue(const char* text, size_t len, uint8_t out[kPinValueLen]);

// An output of needed bytes: a null buffer asks for the length (0), a
// shorter one gets 8; the needed length is written back in both cases.
uint32_t GiveBytes(void* out, uint32_t* outLen, const void* src, uint32_t needed);

// Length of a text of at most max characters; max + 1 when longer.
size_t BoundedLen(const char* text, size_t max);

// Status words of the device API's own commands: 69 82 where a command tells
// it apart, and any other than 90 00.
constexpr uint32_t kApduRefused = 0x88000043, kApduFailed = 0x88000044;

// One of the device API's own commands without answer data, through the card
// layer's exchange: 90 00 gives 0, 69 82 kApduRefused when mapRefused, any
// other status word kApduFailed; a transport failure comes back as it is.
uint32_t Command(void* dev, const cosapi::Apdu& cmd, bool mapRefused);

// Holds the key's transaction while a temporary key file lives, unless the
// caller already holds it, so that two processes never interleave the
// write, use and removal of such a file.
class KeyTransaction {
 public:
  explicit KeyTransaction(KXCardContext* h) : h_(h) {}
  uint32_t begin() {
    if (h_->bInTransaction) return 0;
    const uint32_t rc = KXBeginTransaction(h_);
    own_ = rc == 0;
    return rc;
  }
  ~KeyTransaction() {
    if (own_) KXEndTransaction(h_);
  }
  KeyTransaction(const KeyTransaction&) = delete;
  KeyTransaction& operator=(const KeyTransaction&) = delete;

 private:
  KXCardContext* h_;
  bool own_ = false;
};

}  // namespace kx
