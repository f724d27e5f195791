// The exported interface of the dialog library. Each call checks its
// arguments, posts its window to the GUI thread and waits for it there.
#include <cstring>
#include <exception>

#include "Dialex.h"
#include "gui_thread.h"
#include "handoff.h"
#include "texts.h"
#include "window_types.h"
#include "zvlog.h"
#include "zvwall.h"
#include "zvplat/codepage.h"
#include "zvplat/modules.h"

// C linkage and default visibility keep the exported names unmangled and visible from the shared
// library.
#define DIALEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace dialex {
namespace {

// Path room in bytes used when the caller's *length is zero or negative.
constexpr int kDefaultPathRoom = 260;

// The wall of every export (zvwall.h): no lines of its own, OnError for any
// exception, whose text goes to the error line.
template <int OnError>
struct Wall : zvwall::Defaults {
  static constexpr zvlog::Variant kVariant = zvlog::Variant::ZVLOG_VARIANT;
  static constexpr zvwall::Lines kLines = zvwall::Lines::kNone;
  static constexpr uint32_t kNoMemory = static_cast<uint32_t>(OnError);
  static constexpr uint32_t kFailure = static_cast<uint32_t>(OnError);
  static void Caught(const char* name, uint32_t status, const char* what) {
    // An exception with an empty text logs a plain "failed".
    zvlog::write(kVariant, __FILE__, name, __LINE__, zvlog::E, status, *what ? "failed: %s" : "failed", what);
  }
};

// Runs body; no exception leaves an export.
template <int OnError, typename F>
int guarded(F&& body, const char* name = __builtin_FUNCTION()) {
  return static_cast<int>(zvwall::Run<Wall<OnError>>({name, __FILE__, __LINE__}, [&] { return static_cast<uint32_t>(body()); }));
}

// Shows a window that ZV_WindowClose can reach: codes kept for it follow the
// window to the GUI thread.
int showReachable(const RequestPtr& req, std::function<void()> create) {
  // Opening the type in the mailbox yields the codes ZV_WindowClose kept before the window
  // existed. They are posted after the window's creation, in the order received, so each one
  // reaches a window that is already built.
  closeMailbox().open(req->type, Clock::now(), [&](const std::vector<int>& kept) {
    guiPost(std::move(create));
    for (int code : kept) guiPost([type = req->type, code] { applyClose(type, code); });
  });
  // Blocks the calling thread until the GUI side ends the request.
  return req->wait();
}

// For window types that ZV_WindowClose cannot reach; no codes are kept for them.
int show(const RequestPtr& req, std::function<void()> create) {
  guiPost(std::move(create));
  return req->wait();
}

uint32_t moduleBase() {
  // The address of a function in this library identifies its module; only the low 32 bits fit the
  // notice block.
  return static_cast<uint32_t>(zvplat::moduleBase(reinterpret_cast<const void*>(&moduleBase)));
}

// Copies a PIN with its terminating zero and wipes the library's copy.
void handOver(zvsecret::SecretBuffer& pin, char* out) {
  // Copies size()+1 bytes so the terminating zero comes along; out must hold at least that much.
  std::memcpy(out, pin.data(), pin.size() + 1);
  pin.wipe();
}

int popWindow(int type, char* buf1, char* buf2, int hasTime, int seconds, int retryCount, const char* text) {
  // Both tables are indexed by window type; entry 0 is never used because of the range check
  // below.
  static const char* const kTypeLog[] = {"", "Win Type is ChangePin", "Win Type is VerifyPin",
                                         "Win Type is Key to confirm", "Win Type is Fingerprint recognition",
                                         "Win Type is Message to confirm", "Win Type is ZV_ENSURE_VERIFY to confirm",
                                         "Win Type is ZV_SHOWUI_INFO"};
  static const char* const kFailLog[] = {"", "ChangePin DoModal Failed!", "VerifyPin DoModal Failed!",
                                         "EnSure DoModal Failed!", "Verify Finger DoModal Failed!",
                                         "Verify MSG DoModal Failed!", "EnSure DoModal Failed!", ""};
  ZVLOG(zvlog::I, 0, "WinType[in]:%d", type);
  if (type < ZV_CHANGEPIN_WIN || type > ZV_SHOWUI_INFO) return ZV_DLG_ERR_PARAM;
  ZVLOG(zvlog::I, 0, "%s", kTypeLog[type]);
  // Only HasTime is checked here; seconds is not, and the window clamps negative values to 0.
  if ((type == ZV_ENSURE_WIN || type == ZV_ENSURE_VERIFY) && hasTime == 0) {
    ZVLOG(zvlog::E, ZV_DLG_ERR_PARAM, "When WinType is Ensure Win,The HasTime value Error!");
    return ZV_DLG_ERR_PARAM;
  }
  // A missing PIN buffer gives ZV_DLG_ERR_NOT_OK, not ZV_DLG_ERR_PARAM, and no window is shown.
  if ((type == ZV_CHANGEPIN_WIN && (!buf1 || !buf2)) || (type == ZV_VERIFYPIN_WIN && !buf1)) {
    ZVLOG(zvlog::E, ZV_DLG_ERR_NOT_OK, "no PIN buffer");
    return ZV_DLG_ERR_NOT_OK;
  }
  auto* block = reinterpret_cast<ShowUIInfoBlock*>(buf1);
  if (type == ZV_SHOWUI_INFO) {
    ZVLOG(zvlog::I, 0, "ZVShowUIInfo show");
    if (!block) return ZV_DLG_OK;  // nothing to show
  }
  // If the GUI thread cannot start, for example without a display, the call fails before any
  // window is posted.
  if (!guiStart()) {
    ZVLOG(zvlog::E, ZV_DLG_ERR_NOT_OK, "%s", kFailLog[type]);
    return ZV_DLG_ERR_NOT_OK;
  }

  // The request is shared with the GUI lambda, so it lives until both this thread and the window
  // are done with it.
  auto req = std::make_shared<Request>(type);
  int rc = ZV_DLG_ERR_NOT_OK;
  switch (type) {
    case ZV_CHANGEPIN_WIN:
      rc = show(req, [req, retryCount] { showChangePin(req, retryCount); });
      // PINs reach the caller only on OK; otherwise buf1 and buf2 are left untouched.
      if (rc == ZV_DLG_OK) {
        handOver(req->pin1, buf1);
        handOver(req->pin2, buf2);
      }
      break;
    case ZV_VERIFYPIN_WIN:
      rc = show(req, [req] { showVerifyPin(req); });
      if (rc == ZV_DLG_OK) handOver(req->pin1, buf1);
      break;
    case ZV_ENSURE_WIN:
    case ZV_ENSURE_VERIFY: {
      // The picture name arrives in GBK and GTK needs UTF-8; a null text gives an empty name.
      std::string picture = text ? zvplat::gbkToUtf8(text) : std::string();
      rc = showReachable(req, [req, seconds, picture] { showEnsure(req, seconds, picture); });
      break;
    }
    case ZV_FINGURE_WIN:
      rc = showReachable(req, [req, retryCount] { showFingerprint(req, retryCount); });
      break;
    case ZV_VERIFYMSG_WIN: {
      std::string message = buf1 ? zvplat::gbkToUtf8(buf1) : std::string();
      rc = show(req, [req, message] { showVerifyMsg(req, message); });
      break;
    }
    case ZV_SHOWUI_INFO: {
      // keyKind 2 gives the SM2 notice, 3 or 4 the RSA notice, and any other value the generic
      // notice.
      const char* notice = block->keyKind == 2                          ? zh::kNoticeSm2
                           : block->keyKind == 3 || block->keyKind == 4 ? zh::kNoticeRsa
                                                                        : zh::kNoticeOther;
      std::string gbk = zvplat::utf8ToGbk(notice);
      std::memset(block->text, 0, sizeof block->text);
      // The field is zeroed first and at most 383 bytes are copied, so the text stays
      // zero-terminated; a longer text is cut off.
      std::memcpy(block->text, gbk.data(), std::min(gbk.size(), sizeof block->text - 1));
      // Written before the window is posted, so the block is complete when the caller sees the
      // notice.
      block->module = moduleBase();
      // The window keeps the caller's block pointer, which must stay valid until
      // ZV_WindowClose(7).
      rc = showReachable(req, [req, block, notice] { showNotice(req, block, notice); });
      break;
    }
  }
  // Wiped on every path, including failures and non-PIN types, so no PIN stays in the request
  // after the call returns.
  req->pin1.wipe();
  req->pin2.wipe();
  if (rc != ZV_DLG_OK) ZVLOG(zvlog::E, static_cast<uint32_t>(rc), "%s", kFailLog[type]);
  return rc;
}

// Types 1 and 5 return OK with no effect. Type 2 and unknown types give ZV_DLG_ERR_NO_CLOSE.
int windowClose(int type, int code) {
  switch (type) {
    case ZV_ENSURE_WIN: ZVLOG(zvlog::I, 0, "ZV_WindowClose->ZV_ENSURE_WIN[%d]", code); break;
    case ZV_FINGURE_WIN: ZVLOG(zvlog::I, 0, "ZV_WindowClose->ZV_FINGURE_WIN[%d]", code); break;
    case ZV_ENSURE_VERIFY: ZVLOG(zvlog::I, 0, "ZV_WindowClose->ZV_ENSURE_VERIFY[%d]", code); break;
    case ZV_SHOWUI_INFO: ZVLOG(zvlog::I, 0, "ZVShowUIInfo hide"); break;
    case ZV_CHANGEPIN_WIN:
    case ZV_VERIFYMSG_WIN: return ZV_DLG_OK;
    default: return ZV_DLG_ERR_NO_CLOSE;
  }
  // Marshalled to the GUI thread; kept for a window that is not up yet.
  closeMailbox().deliverOrKeep(type, code, Clock::now(), [&] { guiPost([type, code] { applyClose(type, code); }); });
  return ZV_DLG_OK;
}

// Returns 1 for a chosen path, 2 for cancel and 0 otherwise, following the header's contract.
int getFilePath(char* path, int* length) {
  constexpr int kFailed = 0;
  if (!path || !length) return kFailed;
  // For example, *length = 0 or -5 allows 260 bytes.
  const size_t room = *length > 0 ? static_cast<size_t>(*length) : kDefaultPathRoom;
  if (!guiStart()) return kFailed;
  auto req = std::make_shared<Request>(0);
  int rc = show(req, [req] { showFileChooser(req); });
  ZVLOG(zvlog::I, 0, "GetFilePath result %d", rc);
  // A non-1 result such as cancel (2) passes through unchanged; a 1 with an empty path returns
  // without writing path or *length.
  if (rc != 1 || req->path.empty()) return rc;
  // The terminating zero must fit as well: a 260-byte path with room 260 needs 261 bytes and
  // fails.
  if (req->path.size() + 1 > room) {
    ZVLOG(zvlog::E, 0, "path of %zu bytes does not fit %zu", req->path.size(), room);
    return kFailed;
  }
  std::memcpy(path, req->path.c_str(), req->path.size() + 1);
  *length = static_cast<int>(req->path.size());
  return 1;
}

int progressInit(int kind) {
  ZVLOG(zvlog::I, 0, "Progress kind %d", kind);
  if (!guiStart()) return ZV_DLG_ERR_NOT_OK;
  auto req = std::make_shared<Request>(0);
  uint64_t started = 0;
  // The callback runs only when a new window is to be shown. Its generation ties later updates and
  // the close to this window and not to an earlier one.
  ProgressSlot::Begin b = progressSlot().begin(Clock::now(), [&](uint64_t gen) {
    started = gen;
    guiPost([req, kind, gen] { showProgress(req, kind, gen); });
  });
  if (b == ProgressSlot::Begin::AlreadyUp) return 1;
  if (b == ProgressSlot::Begin::FinalCameFirst) {
    ZVLOG(zvlog::I, 0, "progress ended before it was shown");
    return 1;
  }
  int rc = req->wait();
  // Tells the slot that this generation's window is gone, so a later Init can show a new one.
  progressSlot().ended(started);
  // Any result other than 1 is reported as ZV_DLG_ERR_NOT_OK.
  return rc == 1 ? 1 : ZV_DLG_ERR_NOT_OK;
}

}  // namespace
}  // namespace dialex

using namespace dialex;

DIALEX_EXPORT int ZV_PopWindow(int WinType, char* buf1, char* buf2, int /*unused*/, int HasTime, int seconds,
                               int retryCount, const char* text) {
  return guarded<ZV_DLG_ERR_NOT_OK>([&] { return popWindow(WinType, buf1, buf2, HasTime, seconds, retryCount, text); });
}

DIALEX_EXPORT int ZV_WindowClose(int WinType, int code) {
  return guarded<ZV_DLG_OK>([&] { return windowClose(WinType, code); });
}

DIALEX_EXPORT int ZV_GetFilePath(char* path, int* length) {
  return guarded<0>([&] { return getFilePath(path, length); });
}

DIALEX_EXPORT int ZV_Progress_Init(int kind) {
  return guarded<ZV_DLG_ERR_NOT_OK>([&] { return progressInit(kind); });
}

DIALEX_EXPORT int ZV_Progress_Update(int percent) {
  // update reports false when no progress window exists, which gives -1; an exception also gives
  // -1.
  return guarded<-1>([&] {
    return progressSlot().update([&](uint64_t gen) { guiPost([gen, percent] { progressUpdate(gen, percent); }); }) ? 1
                                                                                                                 : -1;
  });
}

DIALEX_EXPORT int ZV_Progress_Final() {
  // Always returns 1, whether or not a progress window is up.
  return guarded<1>([&] {
    ZVLOG(zvlog::I, 0, "Progress final");
    progressSlot().final(Clock::now(), [&](uint64_t gen) { guiPost([gen] { progressClose(gen); }); });
    return 1;
  });
}
