/*
 * Simulates a HID key by installing a table of open, close, ioctl, read and write callbacks
 * through linkry::setHidIo. The callbacks are plain functions without captures, so they reach the
 * live object through the static current pointer, which the constructor sets and the destructor
 * clears; only one simulated key can be active at a time. Feature-report traffic arrives through
 * ioctl and is answered from feature_. Interrupt traffic arrives through write, is gathered in
 * onOutput and answered by queuing 64-byte reports that read hands out one per call.
 */
#include "sim_hid_key.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace linkry_test {

SimHidKey* SimHidKey::current = nullptr;

namespace {

// Fake descriptor returned by simOpen; the ioctl callback refuses any other.
constexpr int kFd = 91;

int simOpen(const char* node, int) {
  // Only the simulated node opens, and only while a key exists; anything else looks like a missing
  // file.
  if (!SimHidKey::current || std::string(node) != SimHidKey::kNode) {
    errno = ENOENT;
    return -1;
  }
  ++SimHidKey::current->opens;
  return kFd;
}
int simClose(int) { return 0; }

}  // namespace

SimHidKey::SimHidKey(std::vector<int> featureCounts) : counts_(std::move(featureCounts)) {
  current = this;
  io_.open = simOpen;
  io_.close = simClose;
  io_.ioctl = [](int fd, unsigned long req, void* arg) -> int {
    SimHidKey* k = current;
    if (!k || fd != kFd) return errno = EBADF, -1;
    auto* b = static_cast<uint8_t*>(arg);
    if (req == HIDIOCGRDESCSIZE) {
      *static_cast<int*>(arg) = int(k->descriptor().size());
      return 0;
    }
    if (req == HIDIOCGRDESC) {
      auto* d = static_cast<hidraw_report_descriptor*>(arg);
      Bytes desc = k->descriptor();
      if (d->size < desc.size()) return errno = EINVAL, -1;
      std::memcpy(d->value, desc.data(), desc.size());
      return 0;
    }
    int len = int(_IOC_SIZE(req));
    // Set-feature request: byte 0 is the report id, and a byte 1 of 0xA0 marks a reset. Otherwise
    // bytes 2 and 3 give the command length big-endian, and the command follows from byte 4,
    // clipped to the bytes present.
    if (_IOC_NR(req) == _IOC_NR(HIDIOCSFEATURE(0)) && _IOC_DIR(req) == (_IOC_WRITE | _IOC_READ)) {
      Bytes r(b, b + len);
      k->setFeatures.emplace_back(len, r);
      bool reset = r.size() > 1 && r[1] == 0xA0;
      Bytes cmd;
      if (!reset && r.size() >= 4) {
        size_t n = size_t(r[2]) << 8 | r[3];
        cmd.assign(r.begin() + 4, r.begin() + 4 + std::min(n, r.size() - 4));
      }
      k->commands.push_back(reset ? Bytes{0xA0} : cmd);
      // The answer waits in feature_ until the next get-feature request.
      k->feature_ = k->answerBody(cmd, reset);
      return len;
    }
    if (_IOC_NR(req) == _IOC_NR(HIDIOCGFEATURE(0))) {
      k->getFeatureIds.push_back(b[0]);
      // Clears the report after its id byte, then copies as much of the pending answer as fits.
      std::memset(b + 1, 0, size_t(len - 1));
      std::memcpy(b + 1, k->feature_.data(), std::min(k->feature_.size(), size_t(len - 1)));
      return len;
    }
    return errno = EINVAL, -1;
  };
  io_.read = [](int, void* buf, size_t len, int) -> ssize_t {
    SimHidKey* k = current;
    // With nothing queued, a read fails as a timeout.
    if (!k || k->input_.empty()) return errno = ETIMEDOUT, -1;
    Bytes r = k->input_.front();
    k->input_.pop_front();
    size_t n = std::min(len, r.size());
    std::memcpy(buf, r.data(), n);
    return ssize_t(n);
  };
  io_.write = [](int, const void* buf, size_t len) -> ssize_t {
    const auto* b = static_cast<const uint8_t*>(buf);
    current->onOutput(Bytes(b, b + len));
    return ssize_t(len);
  };
  linkry::setHidIo(&io_);
}

SimHidKey::~SimHidKey() {
  linkry::setHidIo(nullptr);
  current = nullptr;
}

SimHidKey::Bytes SimHidKey::descriptor() const {
  Bytes d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08};
  // Without feature counts, the descriptor lists fixed interrupt input and output reports.
  // Otherwise it has one block per count, carrying report id i + 1 and the count as low byte then
  // high byte.
  if (counts_.empty()) {
    d.insert(d.end(), {0x95, 0x40, 0x09, 0x02, 0x81, 0x02, 0x95, 0x40, 0x09, 0x03, 0x91, 0x02});
  } else {
    for (size_t i = 0; i < counts_.size(); ++i)
      d.insert(d.end(), {0x85, uint8_t(i + 1), 0x96, uint8_t(counts_[i]), uint8_t(counts_[i] >> 8), 0x09, 0x04,
                         0xB1, 0x02});
  }
  d.push_back(0xC0);
  return d;
}

// Data + SW for a command, the ATR for a reset: interrupt answers get the
// checksum, feature answers the length only.
SimHidKey::Bytes SimHidKey::answerBody(const Bytes& cmd, bool reset) {
  Bytes body = reset ? atr : (respond ? respond(cmd) : Bytes{0x90, 0x00});
  Bytes out;
  if (counts_.empty()) {
    uint8_t status = reset ? resetStatus : 0;
    // The length counts the body plus the checksum byte, and the checksum is the XOR of every byte
    // before it. Example: the default body 90 00 gives 00 00 03 90 00 93.
    size_t p = body.size() + 1;
    out = {status, uint8_t(p >> 8), uint8_t(p)};
    out.insert(out.end(), body.begin(), body.end());
    uint8_t sum = 0;
    for (uint8_t b : out) sum ^= b;
    out.push_back(sum);
  } else {
    // Feature answers carry the body length big-endian, except that on a reset resetStatus takes
    // the first byte.
    out = {uint8_t(reset ? resetStatus : body.size() >> 8), uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

void SimHidKey::onOutput(const Bytes& report) {
  written.push_back(report);
  Bytes part(report.begin() + 1, report.end());  // after the report id
  // A first report either asks for a reset with 0xA0, or opens a command whose length is in bytes
  // 1 and 2 after the id; that length covers the command plus its checksum.
  if (expect_ == 0) {
    if (part[0] == 0xA0) {
      commands.push_back({0xA0});
      partial_.clear();
    } else {
      expect_ = (size_t(part[1]) << 8 | part[2]);  // command + checksum
      // The first report carries up to 61 bytes of the command, and later reports up to 64 each.
      // Example: a length of 101 takes 61 bytes from the first report, then 40 from the next.
      partial_.assign(part.begin() + 3, part.begin() + 3 + std::min<size_t>(expect_, 61));
      if (partial_.size() < expect_) return;
    }
  } else {
    partial_.insert(partial_.end(), part.begin(), part.begin() + std::min<size_t>(expect_ - partial_.size(), 64));
    if (partial_.size() < expect_) return;
  }
  // expect_ is still 0 only on the reset path, so it tells the two cases apart.
  bool reset = expect_ == 0;
  Bytes cmd;
  if (!reset) {
    cmd.assign(partial_.begin(), partial_.end() - 1);
    uint8_t sum = 0;
    for (uint8_t b : cmd) sum ^= b;
    // Compares the XOR of the command bytes with the trailing checksum; a mismatch stays recorded
    // for the test to check.
    badChecksum |= sum != partial_.back();
    commands.push_back(cmd);
  }
  expect_ = 0;
  Bytes frame = answerBody(cmd, reset);
  // Split into 64-byte input reports: status and length head the first.
  std::vector<Bytes> reports;
  // Each chunk is zero-padded to 64 bytes.
  for (size_t off = 0; off < frame.size(); off += 64) {
    Bytes r(64, 0);
    std::memcpy(r.data(), frame.data() + off, std::min<size_t>(64, frame.size() - off));
    reports.push_back(r);
  }
  if (mangle) mangle(reports);
  input_.insert(input_.end(), reports.begin(), reports.end());
}

}  // namespace linkry_test
