// A simulated mass-storage key behind the transport's device table. It
// decodes the SG_IO requests and the vendor command blocks on its own, keeps
// a log of them and answers with frames of status, big-endian length, data
// and status word.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "ZVIPC/ZVDevice.h"

namespace linkry_test {

class SimScsiKey {
 public:
  static constexpr const char* kNode = "/sim/sg0";

  struct Request {
    int op = -1;  // byte 1 of the vendor block (FF op 00 ...)
    bool dataIn = false;
    uint32_t length = 0;
    unsigned timeoutMs = 0;
    unsigned senseLen = 0;
    std::vector<uint8_t> data;  // data out
  };

  SimScsiKey();   // installs itself behind the device table
  ~SimScsiKey();  // restores the operating system's table

  // Answer data + SW for a command APDU (default: 90 00 and no data).
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> respond;
  // Changes a whole answer frame before it is delivered (malformed answers).
  std::function<void(std::vector<uint8_t>&)> mangle;
  std::vector<uint8_t> resetAtr = {0x3B, 0x02, 0x14, 0x50};
  int failIoctl = 0;     // next requests that fail as a call
  int failTransport = 0; // next requests that report a host error
  std::vector<Request> log;
  int openCount = 0, closeCount = 0;

  static SimScsiKey* current;

 private:
  int ioctl(sg_io_hdr_t* io);
  std::vector<uint8_t> pending_;
  static int open(const char* node, int flags);
  static int ioctlCb(int fd, unsigned long request, void* arg);
  static int close(int fd);
  linkry::DeviceIo io_{};
};

// A frame of the key: status byte, length L (big-endian), L bytes.
std::vector<uint8_t> frame(const std::vector<uint8_t>& body);

}  // namespace linkry_test
