#include "ZVFileCryptFunction.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DialexBinding.h"
#include "MidErrors.h"
#include "MidLog.h"
#include "ZVCertFunction.h"
#include "ZVCipherFunction.h"
#include "ZVLocalFileFunction.h"
#include "ZVSignFunction.h"
#include "ZVSkfSession.h"
#include "zvencode.h"

using namespace mid;

namespace {

constexpr size_t kMaxKeyText = 256;
constexpr uint32_t kWrappedKeyForm = 112;  // C1 x, C1 y, C3 and C2 of a 16-byte key
constexpr ULONG kStepRoom = 1056;
constexpr size_t kHalfSignature = 32;
// The default user ID of GM/T 0009.
const unsigned char kDefaultUserId[] = "1234567812345678";
constexpr ULONG kDefaultUserIdLen = 16;
// Progress kinds of the dialog library.
constexpr int kProgressEncrypt = 1;
constexpr int kProgressDecrypt = 2;
// How long after its start the progress window is waited for, to show the last step.
constexpr auto kWindowWait = std::chrono::milliseconds(200);

enum class Direction { kEncrypt, kDecrypt };
enum class Check { kNone, kSign, kVerify };

struct Job {
  Direction dir;
  int progressKind;  // 0: no window
  Check check;
  unsigned char* signatureOut;
  const unsigned char* signatureIn;
};

// The progress window, shown by ZV_Progress_Init on a thread of its own
// while the worker feeds it. The kind is the thread's own copy. The worker
// does not wait for the window: steps made before it is up are kept, in
// order, and shown when it comes up. The last step (finish) waits until the
// window is up, the thread has ended (no window could be shown) or
// kWindowWait has passed since the start, so that a file done before its
// window came up still shows its steps. At the end the worker sends
// ZV_Progress_Final until the thread has ended, so a Final that came before
// the window cannot leave the thread waiting, and joins it. A thread still in
// the library after kEndTries Finals is let go (it holds its own copy of what
// it uses).
constexpr int kEndTries = 20;
constexpr auto kEndTry = std::chrono::milliseconds(500);

class ProgressThread {
 public:
  explicit ProgressThread(int kind) : st_(std::make_shared<State>()), since_(std::chrono::steady_clock::now()) {
    st_->dlg = Dialex();
    if (!st_->dlg.ZV_Progress_Init || !st_->dlg.ZV_Progress_Final) return;
    std::shared_ptr<State> st = st_;
    thread_ = std::thread([st, kind] {
      st->set(&State::started);
      int rc = st->dlg.ZV_Progress_Init(kind);
      MLOG(zvlog::D, 0, "ZV_Progress_Init rv = %d", rc);
      st->set(&State::ended);
    });
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait(lock, [this] { return st_->started; });
  }
  ~ProgressThread() {
    if (!thread_.joinable()) return;
    for (int i = 0; i < kEndTries; ++i) {
      st_->dlg.ZV_Progress_Final();
      std::unique_lock<std::mutex> lock(st_->mu);
      if (st_->cv.wait_for(lock, kEndTry, [this] { return st_->ended; })) {
        lock.unlock();
        thread_.join();
        return;
      }
    }
    MLOG(zvlog::E, 0, "the progress window did not close: its thread is let go");
    thread_.detach();
  }
  ProgressThread(const ProgressThread&) = delete;
  ProgressThread& operator=(const ProgressThread&) = delete;

  void update(int percent) {
    if (!st_->dlg.ZV_Progress_Update) return;
    if (shown_ || !thread_.joinable()) {
      st_->dlg.ZV_Progress_Update(percent);
      return;
    }
    if (kept_.empty() || kept_.back() != percent) kept_.push_back(percent);  // at most 101 steps
    flush();
  }
  // The last step, shown once the window is up (see above).
  void finish(int percent) {
    update(percent);
    if (shown_ || !thread_.joinable() || !st_->dlg.ZV_Progress_Update) return;
    const auto until = since_ + kWindowWait;
    std::unique_lock<std::mutex> lock(st_->mu);
    while (!st_->ended && std::chrono::steady_clock::now() < until) {
      lock.unlock();
      bool up = flush();
      lock.lock();
      if (up) break;
      st_->cv.wait_for(lock, std::chrono::milliseconds(5), [this] { return st_->ended; });
    }
  }

 private:
  struct State {
    DialexEntries dlg;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool ended = false;
    void set(bool State::*flag) {
      {
        std::lock_guard<std::mutex> g(mu);
        this->*flag = true;
      }
      cv.notify_all();
    }
  };
  // Shows the kept steps once the window takes the first of them.
  bool flush() {
    if (st_->dlg.ZV_Progress_Update(kept_.front()) != 1) return false;
    for (size_t i = 1; i < kept_.size(); ++i) st_->dlg.ZV_Progress_Update(kept_[i]);
    kept_.clear();
    shown_ = true;
    return true;
  }

  std::shared_ptr<State> st_;
  std::chrono::steady_clock::time_point since_;
  std::thread thread_;
  bool shown_ = false;     // the window took a step
  std::vector<int> kept_;  // steps made before the window was up
};

// The cipher blob of the wrapped file key: the first 112 bytes of the
// decoded text (zeros where the text was shorter).
std::vector<unsigned char> WrappedKeyBlob(const char* fileKey) {
  unsigned char form[kMaxKeyText] = {0};
  std::vector<unsigned char> decoded;
  zvencode::base64Decode(fileKey, decoded);
  std::memcpy(form, decoded.data(), decoded.size() < sizeof form ? decoded.size() : sizeof form);
  return CipherBlobOf(form, kWrappedKeyForm);
}

BLOCKCIPHERPARAM CipherParam(uint32_t algId) {
  BLOCKCIPHERPARAM p;
  std::memset(&p, 0, sizeof p);
  p.PaddingType = SKF_PADDING_PKCS5;
  p.FeedBitLen = 0;
  p.IVLen = (algId & 0xFF) == 2 ? 16 : 0;  // CBC modes: a zero IV
  return p;
}

// Source and target name one file (also through another link to it).
bool SameFile(zvplat::FileReader& source, const char* target) {
  std::string fs;
  if (CallerPath(target, fs) != 0) return false;
  struct stat a, b;
  return ::fstat(source.fd(), &a) == 0 && ::stat(fs.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file moves through the key kFileChunk bytes at a time, and to and
// from the disk in blocks of kIoBlock: memory use stays bounded.
constexpr size_t kIoBlock = 64 * kFileChunk;

class ChunkReader {
 public:
  explicit ChunkReader(zvplat::FileReader& file) : file_(file), buf_(kIoBlock) {}
  // The next chunk (up to kFileChunk bytes; *len 0 at the end of the file).
  uint32_t next(const unsigned char** data, size_t* len) {
    if (at_ == end_) {
      at_ = end_ = 0;
      while (end_ < buf_.size()) {
        size_t n = 0;
        if (file_.read(buf_.data() + end_, buf_.size() - end_, &n) != 0) return kErrLocalFile;
        if (n == 0) break;
        end_ += n;
      }
    }
    *data = buf_.data() + at_;
    *len = end_ - at_ < kFileChunk ? end_ - at_ : kFileChunk;
    at_ += *len;
    return kOk;
  }

 private:
  zvplat::FileReader& file_;
  std::vector<unsigned char> buf_;
  size_t at_ = 0, end_ = 0;
};

class BlockWriter {
 public:
  explicit BlockWriter(zvplat::FileReplacer& file) : file_(file), buf_(new unsigned char[kIoBlock + kStepRoom]) {}
  // Plaintext of a decryption does not stay behind in freed memory. The
  // block is used again for each block of the file and wiped whole once, at
  // the end (a step that failed may have left output past what was taken in).
  ~BlockWriter() { OPENSSL_cleanse(buf_.get(), kIoBlock + kStepRoom); }
  // Where the next step's output goes: kStepRoom bytes; grow() takes them in.
  unsigned char* tail() { return buf_.get() + used_; }
  uint32_t grow(size_t len) {
    used_ += len;
    return used_ >= kIoBlock ? flush() : kOk;
  }
  uint32_t put(const unsigned char* data, size_t len) {
    std::memcpy(tail(), data, len);
    return grow(len);
  }
  uint32_t flush() {
    int e = used_ ? file_.write(buf_.get(), used_) : 0;
    used_ = 0;
    return e ? kErrLocalFile : kOk;
  }

 private:
  zvplat::FileReplacer& file_;
  std::unique_ptr<unsigned char[]> buf_;  // less than kIoBlock bytes held between calls
  size_t used_ = 0;
};

uint32_t RunFile(const Job& job, const char* device, uint32_t algId, const char* fileKey, const char* source,
                 const char* target) {
  // The key's calls of the whole file (one per chunk) are one run of log
  // lines: the log's switch is looked at once per file, and a switch made or
  // removed meanwhile counts from the next operation.
  const zvlog::LineRun logRun;
  if (!fileKey || strnlen(fileKey, kMaxKeyText + 1) > kMaxKeyText) return kErrInvalidInput;
  if ((job.check == Check::kSign && !job.signatureOut) || (job.check == Check::kVerify && !job.signatureIn))
    return kInvalidParameter;
  std::vector<unsigned char> blob = WrappedKeyBlob(fileKey);

  SkfSession s;
  if (ZVSecMiddlewarePubFunc_OpenSM2Container(device, s) != 0) return kErrConnectDev;
  SkfObjHandle key;
  ULONG srv = s.skf->SKF_ImportSessionKey(s.con.get(), algId, blob.data(), static_cast<ULONG>(blob.size()),
                                         key.put(s.skf));
  if (srv != 0) return StepFailed(srv, kErrImportSessionKey);

  zvplat::FileReader in;
  uint32_t rv = OpenCallerFile(source, in);
  if (rv) return LocalFileCode(rv);
  if (SameFile(in, target)) {
    MLOG(zvlog::E, kErrInvalidInput, "source and target are one file");
    return kErrInvalidInput;
  }
  zvplat::FileReplacer out;
  rv = BeginCallerTarget(target, out);
  if (rv) return LocalFileCode(rv);

  const bool encrypt = job.dir == Direction::kEncrypt;
  const BLOCKCIPHERPARAM param = CipherParam(algId);
  srv = encrypt ? s.skf->SKF_EncryptInit(key.get(), param) : s.skf->SKF_DecryptInit(key.get(), param);
  if (srv != 0) return StepFailed(srv, kErrCipherInit);

  // The digest with Z of the plaintext, for a signature or its check.
  ECCPUBLICKEYBLOB signKey;
  SkfObjHandle hash;
  if (job.check != Check::kNone) {
    srv = ExportEccBlob(s, 1, signKey);
    if (srv != 0) return StepFailed(srv, kErrExportPubKey);
    srv = s.skf->SKF_DigestInit(s.dev.get(), SGD_SM3, &signKey, kDefaultUserId, kDefaultUserIdLen, hash.put(s.skf));
    if (srv != 0) return StepFailed(srv, kErrDigestInit);
  }

  std::optional<ProgressThread> progress;
  const uint64_t times = in.size() / kFileChunk + 1;
  if (job.progressKind) {
    if (!InitDialex()) return kErrNoDialogLibrary;
    progress.emplace(job.progressKind);
  }

  ChunkReader reader(in);
  BlockWriter writer(out);
  struct Step {
    unsigned char b[kStepRoom];
    ~Step() { OPENSSL_cleanse(b, sizeof b); }
  } stepBuf;
  unsigned char* step = stepBuf.b;
  for (uint64_t i = 0;; ++i) {
    const unsigned char* chunk = nullptr;
    size_t got = 0;
    if ((rv = reader.next(&chunk, &got)) != 0) return rv;
    if (got == 0) break;
    // The key writes straight into the output block.
    ULONG n = kStepRoom;
    unsigned char* made = writer.tail();
    srv = encrypt ? s.skf->SKF_EncryptUpdate(key.get(), chunk, static_cast<ULONG>(got), made, &n)
                  : s.skf->SKF_DecryptUpdate(key.get(), chunk, static_cast<ULONG>(got), made, &n);
    if (srv == 0 && n > kStepRoom) srv = SAR_FAIL;
    if (srv != 0) return StepFailed(srv, kErrCipherUpdate);
    if (hash) {
      srv = encrypt ? s.skf->SKF_DigestUpdate(hash.get(), chunk, static_cast<ULONG>(got))
                    : (n ? s.skf->SKF_DigestUpdate(hash.get(), made, n) : 0);
      if (srv != 0) return StepFailed(srv, kErrDigestUpdate);
    }
    if ((rv = writer.grow(n)) != 0) return rv;
    if (progress) progress->update(static_cast<int>(i * 100 / times));
  }
  ULONG n = kStepRoom;
  srv = encrypt ? s.skf->SKF_EncryptFinal(key.get(), step, &n) : s.skf->SKF_DecryptFinal(key.get(), step, &n);
  if (srv == 0 && n > kStepRoom) srv = SAR_FAIL;
  if (srv != 0) return StepFailed(srv, kErrCipherFinal);
  if ((rv = writer.put(step, n)) != 0 || (rv = writer.flush()) != 0) return rv;

  if (hash) {
    if (!encrypt && n && (srv = s.skf->SKF_DigestUpdate(hash.get(), step, n)) != 0)
      return StepFailed(srv, kErrDigestUpdate);
    unsigned char digest[kDigestSize];
    ULONG dn = kDigestSize;
    srv = s.skf->SKF_DigestFinal(hash.get(), digest, &dn);
    if (srv == 0 && dn != kDigestSize) srv = SAR_FAIL;
    if (srv != 0) return StepFailed(srv, kErrDigestFinal);
    ECCSIGNATUREBLOB sig;
    if (job.check == Check::kSign) {
      if ((rv = ZVSecMiddlewarePubFunc_SignDataByCon(s, digest, sig)) != 0) return rv;
      std::memcpy(job.signatureOut, sig.r + 32, kHalfSignature);
      std::memcpy(job.signatureOut + kHalfSignature, sig.s + 32, kHalfSignature);
    } else {
      std::memset(&sig, 0, sizeof sig);
      std::memcpy(sig.r + 32, job.signatureIn, kHalfSignature);
      std::memcpy(sig.s + 32, job.signatureIn + kHalfSignature, kHalfSignature);
      srv = s.skf->SKF_ECCVerify(s.dev.get(), &signKey, digest, kDigestSize, &sig);
      if (srv != 0) return StepFailed(srv, kErrVerifySign);
    }
  }
  if (progress) progress->finish(100);
  if (int e = out.commit(true)) {
    MLOG(zvlog::E, static_cast<uint32_t>(e), "target not put in place");
    return kErrLocalFile;
  }
  return kOk;
}

}  // namespace

uint32_t ZVSecMiddlewarePubFunc_EncFile(const char* device, uint32_t algId, const char* fileKey, const char* source,
                                        const char* target) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_EncFile");
  Job job{Direction::kEncrypt, kProgressEncrypt, Check::kNone, nullptr, nullptr};
  return trace.done(RunFile(job, device, algId, fileKey, source, target));
}

uint32_t ZVSecMiddlewarePubFunc_DecFile(const char* device, uint32_t algId, const char* fileKey, const char* source,
                                        const char* target) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_DecFile");
  Job job{Direction::kDecrypt, kProgressDecrypt, Check::kNone, nullptr, nullptr};
  return trace.done(RunFile(job, device, algId, fileKey, source, target));
}

uint32_t ZVSecMiddlewarePubFunc_EncSignFile(const char* device, uint32_t algId, const char* fileKey,
                                            const char* source, const char* target, unsigned char* signature) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_EncSignFile");
  Job job{Direction::kEncrypt, 0, Check::kSign, signature, nullptr};
  return trace.done(RunFile(job, device, algId, fileKey, source, target));
}

uint32_t ZVSecMiddlewarePubFunc_DecVerifyFile(const char* device, uint32_t algId, const char* fileKey,
                                              const char* source, const char* target,
                                              const unsigned char* signature) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_DecVerifyFile");
  Job job{Direction::kDecrypt, 0, Check::kVerify, nullptr, signature};
  return trace.done(RunFile(job, device, algId, fileKey, source, target));
}
