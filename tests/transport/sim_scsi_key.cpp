/*
 * Simulates a mass-storage key by installing open, ioctl and close callbacks through
 * linkry::setDeviceIo; the static current pointer lets those static callbacks reach the live
 * object. Each SG_IO request is checked and logged, and may then fail on purpose through failIoctl
 * or failTransport. A send block stores the framed answer in pending_, and the following receive
 * block hands it out, so each send needs exactly one receive after it.
 */
#include "sim_scsi_key.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace linkry_test {

namespace {
constexpr int kFd = 77;
}

SimScsiKey* SimScsiKey::current = nullptr;

// Example: a body of 90 00 becomes 00 00 02 90 00.
std::vector<uint8_t> frame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f;
  f.reserve(3 + body.size());
  f.push_back(0x00);
  f.push_back(uint8_t(body.size() >> 8));
  f.push_back(uint8_t(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

SimScsiKey::SimScsiKey() {
  current = this;
  io_ = linkry::DeviceIo{&SimScsiKey::open, &SimScsiKey::ioctlCb, &SimScsiKey::close};
  linkry::setDeviceIo(&io_);
}

SimScsiKey::~SimScsiKey() {
  linkry::setDeviceIo(nullptr);
  current = nullptr;
}

int SimScsiKey::open(const char* node, int flags) {
  // Only the simulated node opened read-write succeeds; other nodes or access modes look like a
  // missing file.
  if (!current || std::string(node) != kNode || (flags & O_ACCMODE) != O_RDWR) {
    errno = ENOENT;
    return -1;
  }
  ++current->openCount;
  return kFd;
}

int SimScsiKey::close(int fd) {
  if (current && fd == kFd) ++current->closeCount;
  return 0;
}

int SimScsiKey::ioctlCb(int fd, unsigned long request, void* arg) {
  if (!current || fd != kFd || request != SG_IO) {
    errno = EBADF;
    return -1;
  }
  return current->ioctl(static_cast<sg_io_hdr_t*>(arg));
}

int SimScsiKey::ioctl(sg_io_hdr_t* io) {
  Request r;
  if (io->interface_id != 'S' || io->cmd_len != 10 || !io->cmdp) {
    errno = EINVAL;
    return -1;
  }
  const uint8_t* cdb = io->cmdp;
  for (int i = 2; i < 10; ++i)
    if (cdb[i] != 0) throw std::runtime_error("vendor block with a non-zero byte " + std::to_string(i));
  if (cdb[0] != 0xFF) throw std::runtime_error("not a vendor block");
  r.op = cdb[1];
  r.dataIn = io->dxfer_direction == SG_DXFER_FROM_DEV;
  r.length = io->dxfer_len;
  r.timeoutMs = io->timeout;
  r.senseLen = io->mx_sb_len;
  if (!r.dataIn) r.data.assign(io->dxferp ? static_cast<uint8_t*>(io->dxferp) : nullptr,
                               io->dxferp ? static_cast<uint8_t*>(io->dxferp) + io->dxfer_len : nullptr);
  // Logged before the injected failures, so failed requests still appear in log.
  log.push_back(r);
  if (failIoctl > 0) {
    --failIoctl;
    errno = EIO;
    return -1;
  }
  io->status = 0;
  io->host_status = 0;
  io->driver_status = 0;
  io->info = SG_INFO_OK;
  io->resid = 0;
  // The call itself succeeds but reports a host timeout, which the transport has to treat as a
  // failure.
  if (failTransport > 0) {
    --failTransport;
    io->host_status = 0x03;  // timed out
    io->info = SG_INFO_CHECK;
    return 0;
  }
  std::vector<uint8_t> answer;
  switch (r.op) {
    case 0x02: {  // command APDU out
      if (r.dataIn) throw std::runtime_error("send block must be data out");
      std::vector<uint8_t> body = respond ? respond(r.data) : std::vector<uint8_t>{0x90, 0x00};
      pending_ = frame(body);
      if (mangle) mangle(pending_);
      return 0;
    }
    case 0x03:  // answer in
      if (!r.dataIn) throw std::runtime_error("receive block must be data in");
      // swap leaves pending_ empty, so a second receive without a new send gets no data.
      answer.swap(pending_);
      break;
    case 0x01:  // reset
      if (!r.dataIn) throw std::runtime_error("reset block must be data in");
      answer = frame(resetAtr);
      if (mangle) mangle(answer);
      break;
    default: throw std::runtime_error("unknown vendor block");
  }
  // Copies what fits and reports the remainder in resid.
  size_t n = std::min<size_t>(answer.size(), io->dxfer_len);
  std::memcpy(io->dxferp, answer.data(), n);
  io->resid = int(io->dxfer_len - n);
  return 0;
}

}  // namespace linkry_test
