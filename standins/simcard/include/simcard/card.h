// The simulated key: answers command APDUs with status words like the
// hardware key, over a state kept in memory or in a file shared by several
// processes (each command runs under a file lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simcard/state.h"

namespace simcard {

// One command in the APDU log. A command whose data are secret (PIN and key
// commands, reads and writes of key files) is logged by its header and its
// lengths: no data byte of it or of its answer reaches the log.
struct LogEntry {
  std::vector<uint8_t> command;  // only the 4-byte header when hidden
  std::vector<uint8_t> answer;   // only SW1 SW2 when hidden
  bool hidden = false;
  size_t commandLen = 0;  // when hidden: length of the whole command
  size_t answerLen = 0;   // when hidden: length of the answer's data
};

class SimCard {
 public:
  SimCard();  // in memory
  // Kept in statePath (made with defaults when missing); the APDU log goes to
  // statePath + ".apdu" (owner-only, as the state), the lock is
  // statePath + ".lock".
  explicit SimCard(std::string statePath);

  // One command APDU in, answer data and SW1 SW2 out.
  std::vector<uint8_t> transmit(const uint8_t* cmd, size_t n);
  std::vector<uint8_t> transmit(const std::vector<uint8_t>& cmd) { return transmit(cmd.data(), cmd.size()); }

  std::vector<uint8_t> atr();
  void powerOn() { reset(); }
  void powerOff() { reset(); }
  void reset();

  // Reads or changes the state under the lock (set-up of tests and tools).
  void update(const std::function<void(CardState&)>& fn);
  CardState snapshot();
  void addFault(const Fault& f);
  void clearFaults();

  std::vector<LogEntry> apduLog();
  void clearLog();

  const std::string& path() const { return path_; }

 private:
  void withState(const std::function<void(CardState&)>& fn, bool save);
  void appendLogLocked(const LogEntry& e);  // under withState's locks

  std::string path_;
  std::mutex mu_;
  CardState mem_;
  std::vector<LogEntry> memLog_;
};

// ATR of a key in this state: T=1 (3B 9F 95 81 31 FE 9F, 15 historical
// bytes, TCK) or, in T=0 mode, 3B 1F 95 and the same 15 historical bytes.
// Historical bytes: 80, COS version, "VSIM", 01, the 8-byte serial.
std::vector<uint8_t> BuildAtr(const CardState& card);

// Runs one command on a state (no lock, no file): the key's whole logic.
// hidden tells whether the command's data are secret.
std::vector<uint8_t> Execute(CardState& card, const uint8_t* cmd, size_t n, bool* hidden);

}  // namespace simcard

// The simulated key behind the transport's function signatures, with the
// SimCard as device handle: for tests of the layers above the transport.
extern "C" {
uint32_t simcard_transmit(void* hDev, const uint8_t* pbCommand, int32_t nCommandLen, uint8_t* pbRetBuf,
                          int32_t* pnRetBufLen, int32_t* pnCosState);
uint32_t simcard_get_atr(void* hDev, uint8_t* pbATR, int32_t* pnATRLen);
// The 8-byte chip serial.
uint32_t simcard_get_serial(void* hDev, uint8_t* pbSerial);
}
