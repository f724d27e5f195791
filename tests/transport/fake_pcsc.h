// A scripted pcsclite behind the transport's PC/SC table: readers, cards and
// answers set by the test, every call recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ZVOSWin/LinkryPcscApi.h"

namespace linkry_test {

class FakePcsc {
 public:
  FakePcsc();   // installs itself
  ~FakePcsc();  // restores pcsclite

  using Bytes = std::vector<uint8_t>;
  std::mutex mu;
  LONG establishRv = SCARD_S_SUCCESS;
  std::vector<std::string> readers;
  std::set<std::string> cards;  // readers holding a card
  DWORD protocol = SCARD_PROTOCOL_T1;
  Bytes atr = {0x3B, 0x02, 0x14, 0x50};
  // Answer (or error) of each transmit: gets the bytes sent.
  std::function<LONG(const Bytes& sent, Bytes& answer)> onTransmit;
  std::deque<LONG> statusRv, transmitRv, beginRv;  // scripted results, taken in order
  std::vector<Bytes> sent;
  std::vector<DWORD> recvOffered;
  std::vector<std::string> calls;  // "connect", "reconnect:<init>", "begin", "end", ...
  std::string connectedReader;

  static FakePcsc* current;

 private:
  linkry::PcscApi api_{};
};

}  // namespace linkry_test
