/*
 * Execute runs one command: it parses the APDU, finds its handler, applies the fault rules and T=0
 * buffering, and returns the data plus the status word. SimCard wraps every call in withState,
 * which takes a process mutex and, for a file-backed key, an exclusive flock on the .lock file.
 * withState then loads the state, runs the step and replaces the state file whole. Each transmit
 * logs the command under those same locks, and secret commands are cut down to header, lengths and
 * status word. The C functions drive a SimCard pointer through the transport's signatures.
 */
#include "simcard/card.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "simcard/family.h"
#include "simcard/hex.h"

namespace simcard {

namespace {

constexpr uint8_t kInsGetResponse = 0xC0;

// Short trims shapeLen bytes, and never below empty. Long pads with shapeLen bytes of EE. The
// status word is left unchanged.
void applyShape(const Fault& f, Response& r) {
  switch (f.shape) {
    case Fault::Short: r.data.resize(r.data.size() > f.shapeLen ? r.data.size() - f.shapeLen : 0); break;
    case Fault::Empty: r.data.clear(); break;
    case Fault::Long: r.data.insert(r.data.end(), f.shapeLen, 0xEE); break;
    case Fault::None: break;
  }
}

// Returns the first rule in list order that matches the CLA and INS and still has uses left. seen
// counts only matching calls, so skip 2 lets two calls pass and hits the third. A times of 0 keeps
// the rule active forever.
Fault* matchFault(CardState& card, const Apdu& a) {
  for (auto& f : card.faults) {
    if ((f.cla >= 0 && f.cla != a.cla) || (f.ins >= 0 && f.ins != a.ins)) continue;
    if (f.times != 0 && f.used >= f.times) continue;
    if (++f.seen <= f.skip) continue;
    ++f.used;
    return &f;
  }
  return nullptr;
}

bool readFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Writes n bytes to fd; on failure closes fd and throws.
void writeAll(int fd, const void* data, size_t n, const std::string& path) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, static_cast<const char*>(data) + off, n - off);
    if (w <= 0) {
      ::close(fd);
      throw std::runtime_error("simcard: cannot write " + path);
    }
    off += static_cast<size_t>(w);
  }
}

// Writes a sibling .tmp file and renames it over the target, so a reader sees either the old file
// or the new one whole.
void writeFileAtomic(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("simcard: cannot write " + tmp);
  writeAll(fd, bytes.data(), bytes.size(), tmp);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("simcard: cannot replace " + path);
}

// The APDU log, owner-only like the state file (also when an older one
// was made with another mode).
int openLog(const std::string& path, int how) {
  // fchmod also applies 0600 to a log that already exists, because the mode given to open only
  // affects a newly created file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) throw std::runtime_error("simcard: cannot write " + path);
  return fd;
}

// A log line's hex bytes and, for a hidden entry, the length after " *".
bool splitHidden(const std::string& line, std::vector<uint8_t>* bytes, size_t* len) {
  // Returns whether the line was hidden. For "AABB *5", bytes becomes AA BB and len becomes 5.
  size_t star = line.find(" *");
  *bytes = FromHex(line.substr(0, star));
  if (star == std::string::npos) return false;
  *len = static_cast<size_t>(std::strtoul(line.c_str() + star + 2, nullptr, 10));
  return true;
}

class FileLock {
 public:
  // Blocks until the exclusive lock is held. The destructor releases it, so the lock lasts as long
  // as the object's scope.
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("simcard: cannot lock " + path);
  }
  ~FileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// The T0 byte 1F or 9F has the low nibble F, which announces 15 historical bytes. TCK is the XOR
// of every byte after TS and is added only for T=1.
std::vector<uint8_t> BuildAtr(const CardState& card) {
  std::vector<uint8_t> atr;
  if (card.t0) {
    atr = {0x3B, 0x1F, 0x95};
  } else {
    atr = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F};
  }
  const uint8_t hist[7] = {0x80, card.cosVersion, 'V', 'S', 'I', 'M', 0x01};
  atr.insert(atr.end(), hist, hist + sizeof hist);
  atr.insert(atr.end(), card.serial.begin(), card.serial.end());
  if (!card.t0) {
    uint8_t tck = 0;
    for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
  }
  return atr;
}

std::vector<uint8_t> Execute(CardState& card, const uint8_t* cmd, size_t n, bool* hidden) {
  *hidden = false;
  Apdu a;
  if (!ParseApdu(cmd, n, &a)) return Response::Sw(SW_WRONG_LENGTH).bytes();
  bool insKnown = false;
  const Command* c = FindCommand(a.cla, a.ins, &insKnown);
  if (c) *hidden = c->secret || (c->secretWhen && c->secretWhen(card, a));
  // Any command other than GET RESPONSE discards a parked T=0 answer, even when the command is
  // unknown or forced to fail.
  if (a.ins != kInsGetResponse) card.pending.clear();

  Response r;
  // The checks run in order: a fault's forced status word, which skips the handler, then an
  // unknown INS or CLA, then a body fitting no ISO case unless the command reads its own format,
  // then the handler.
  Fault* fault = matchFault(card, a);
  if (fault && fault->sw) {
    r = Response::Sw(fault->sw);
  } else if (!c) {
    r = Response::Sw(insKnown ? SW_CLA_UNKNOWN : SW_INS_UNKNOWN);
  } else if (!a.wellFormed && !c->ownFormat) {
    r = Response::Sw(SW_WRONG_LENGTH);
  } else {
    r = c->handler(card, a);
  }
  // T=0: an answer to a command that carried data waits for GET RESPONSE.
  if (card.t0 && c && a.ins != kInsGetResponse && !a.data.empty() && !r.data.empty() && r.sw == SW_OK) {
    card.pending = std::move(r.data);
    r = Response::Sw(static_cast<uint16_t>(0x6100 | (card.pending.size() >= 256 ? 0 : card.pending.size())));
  }
  // The shape is applied last, so under T=0 it acts on the 61xx answer and not on the parked data.
  if (fault) applyShape(*fault, r);
  return r.bytes();
}

SimCard::SimCard() = default;

SimCard::SimCard(std::string statePath) : path_(std::move(statePath)) {
  withState([](CardState&) {}, true);
}

// A missing or empty file gives a default CardState, and a damaged file throws before fn runs.
// Read-only callers pass save as false.
void SimCard::withState(const std::function<void(CardState&)>& fn, bool save) {
  std::lock_guard<std::mutex> g(mu_);
  if (path_.empty()) {
    fn(mem_);
    return;
  }
  FileLock lock(path_ + ".lock");
  CardState st;
  std::vector<uint8_t> bytes;
  if (readFile(path_, &bytes) && !bytes.empty() && !st.load(bytes))
    throw std::runtime_error("simcard: damaged state file " + path_);
  fn(st);
  if (save) writeFileAtomic(path_, st.save());
}

std::vector<uint8_t> SimCard::transmit(const uint8_t* cmd, size_t n) {
  std::vector<uint8_t> answer;
  bool hidden = false;
  withState(
      [&](CardState& st) {
        answer = Execute(st, cmd, n, &hidden);
        LogEntry e;
        e.hidden = hidden;
        // A hidden entry keeps only the four header bytes and SW1 SW2, with the full lengths
        // beside them. The answer always ends in the two SW bytes.
        e.command.assign(cmd, cmd + (hidden ? std::min<size_t>(n, 4) : n));
        e.answer = hidden ? std::vector<uint8_t>(answer.end() - 2, answer.end()) : answer;
        if (hidden) {
          e.commandLen = n;
          e.answerLen = answer.size() - 2;
        }
        // Logged inside withState, so the order of the log matches the order in which commands
        // changed the state.
        appendLogLocked(e);
      },
      true);
  return answer;
}

std::vector<uint8_t> SimCard::atr() {
  std::vector<uint8_t> a;
  withState([&](CardState& st) { a = BuildAtr(st); }, false);
  return a;
}

void SimCard::reset() {
  withState([](CardState& st) { st.powerReset(); }, true);
}

void SimCard::update(const std::function<void(CardState&)>& fn) { withState(fn, true); }

CardState SimCard::snapshot() {
  CardState copy;
  withState([&](CardState& st) { copy = st; }, false);
  return copy;
}

void SimCard::addFault(const Fault& f) {
  withState([&](CardState& st) { st.faults.push_back(f); }, true);
}

void SimCard::clearFaults() {
  withState([](CardState& st) { st.faults.clear(); }, true);
}

void SimCard::appendLogLocked(const LogEntry& e) {
  if (path_.empty()) {
    memLog_.push_back(e);
    return;
  }
  // "> command" and "< answer"; a hidden entry ends each line in " *" and the length.
  std::string text = "> " + ToHex(e.command);
  if (e.hidden) text += " *" + std::to_string(e.commandLen);
  text += "\n< " + ToHex(e.answer);
  if (e.hidden) text += " *" + std::to_string(e.answerLen);
  text += "\n";
  int fd = openLog(path_ + ".apdu", O_APPEND);
  writeAll(fd, text.data(), text.size(), path_ + ".apdu");
  ::close(fd);
}

std::vector<LogEntry> SimCard::apduLog() {
  std::lock_guard<std::mutex> g(mu_);
  if (path_.empty()) return memLog_;
  FileLock lock(path_ + ".lock");
  std::vector<LogEntry> out;
  std::ifstream f(path_ + ".apdu");
  std::string line;
  while (std::getline(f, line)) {
    // Each "> " line starts an entry, and a "< " line fills in the latest one. A "< " line before
    // any "> " line is dropped.
    if (line.rfind("> ", 0) == 0) {
      LogEntry e;
      size_t len = 0;
      e.hidden = splitHidden(line.substr(2), &e.command, &len);
      e.commandLen = len;
      out.push_back(e);
    } else if (line.rfind("< ", 0) == 0 && !out.empty()) {
      size_t len = 0;
      splitHidden(line.substr(2), &out.back().answer, &len);
      out.back().answerLen = len;
    }
  }
  return out;
}

void SimCard::clearLog() {
  std::lock_guard<std::mutex> g(mu_);
  memLog_.clear();
  if (!path_.empty()) {
    FileLock lock(path_ + ".lock");
    ::close(openLog(path_ + ".apdu", O_TRUNC));
  }
}

}  // namespace simcard

uint32_t simcard_transmit(void* hDev, const uint8_t* pbCommand, int32_t nCommandLen, uint8_t* pbRetBuf,
                          int32_t* pnRetBufLen, int32_t* pnCosState) {
  constexpr uint32_t kBadArgument = 87, kShortBuffer = 0x10000007;
  if (!hDev || !pbCommand || nCommandLen < 0 || !pnRetBufLen || !pnCosState) return kBadArgument;
  auto* card = static_cast<simcard::SimCard*>(hDev);
  std::vector<uint8_t> answer = card->transmit(pbCommand, static_cast<size_t>(nCommandLen));
  // dataLen excludes SW1 SW2, which go to pnCosState as one value: 6A 82 becomes 0x6A82.
  const size_t dataLen = answer.size() - 2;
  // Without pbRetBuf, only the data length is reported. In both cases the command has already run
  // and changed the state, even when the buffer then turns out too short.
  if (pbRetBuf) {
    if (*pnRetBufLen < 0 || dataLen > static_cast<size_t>(*pnRetBufLen)) return kShortBuffer;
    std::memcpy(pbRetBuf, answer.data(), dataLen);
  }
  *pnRetBufLen = static_cast<int32_t>(dataLen);
  *pnCosState = (answer[dataLen] << 8) | answer[dataLen + 1];
  return 0;
}

uint32_t simcard_get_atr(void* hDev, uint8_t* pbATR, int32_t* pnATRLen) {
  if (!hDev || !pbATR || !pnATRLen) return 87;
  std::vector<uint8_t> atr = static_cast<simcard::SimCard*>(hDev)->atr();
  // On entry pnATRLen holds the buffer size, and on success the ATR length.
  if (*pnATRLen < static_cast<int32_t>(atr.size())) return 0x10000007;
  std::memcpy(pbATR, atr.data(), atr.size());
  *pnATRLen = static_cast<int32_t>(atr.size());
  return 0;
}

uint32_t simcard_get_serial(void* hDev, uint8_t* pbSerial) {
  if (!hDev || !pbSerial) return 87;
  const simcard::CardState st = static_cast<simcard::SimCard*>(hDev)->snapshot();
  // pbSerial receives the 8 serial bytes.
  std::memcpy(pbSerial, st.serial.data(), st.serial.size());
  return 0;
}
