// A transport library over the simulated key, for the device API's tests: it
// is copied beside a copy of libCorvant.so as libLinkry.so.
//
// CORVANT_SIM_KEYS (read at each call) lists the keys:
//   name=statefile[@send,recv];name2=...
// A key is present while its state file exists; @send,recv gives the answer of
// DMGetMaxTransmitLen (else "not available for this kind of key", as for
// PC/SC keys). Test controls: SimPostEvent, SimFailNext, SimCounters.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CosAPI/CosTransport.h"
#include "simcard/card.h"

// Gives each entry point C linkage and default visibility, so the device API can find it by its
// plain name with dlsym.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Returned by DMConnectDev when the name is not listed or its state file is gone.
constexpr uint32_t kNoSlot = 0x10000028;
// Returned by DMGetMaxTransmitLen when the key's entry carries no send size.
constexpr uint32_t kNoQuery = 0x1000000D;
constexpr uint32_t kBadArg = 87;

// One entry of CORVANT_SIM_KEYS: the state file path, with send and recv left at 0 unless given
// after '@'.
struct KeySpec {
  std::string state;
  int32_t send = 0, recv = 0;
};

// Parses the variable afresh on each call, so a key added by setenv is seen at once; entries keep
// their listed order. Example: "Sim 1=/t/a.state@255,240;Sim 2=/t/b.state" gives ("Sim 1",
// /t/a.state, 255, 240) and ("Sim 2", /t/b.state, 0, 0).
std::vector<std::pair<std::string, KeySpec>> keys() {
  std::vector<std::pair<std::string, KeySpec>> out;
  const char* env = std::getenv("CORVANT_SIM_KEYS");
  std::string all = env ? env : "";
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = item.find('=');
    // Items without '=' are skipped, as are the empty items that ";;" or a trailing ';' produce.
    if (eq == std::string::npos) continue;
    KeySpec k;
    std::string rest = item.substr(eq + 1);
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
      // atoi stops at the comma, so "@255,240" gives send 255. Without a comma recv stays 0. A
      // send of 0 reads later as "no sizes".
      k.send = std::atoi(rest.c_str() + at + 1);
      const size_t comma = rest.find(',', at);
      k.recv = comma == std::string::npos ? 0 : std::atoi(rest.c_str() + comma + 1);
      // Keeps only the path in state.
      rest.resize(at);
    }
    k.state = rest;
    out.emplace_back(item.substr(0, eq), k);
  }
  return out;
}

// The first entry with that name wins. A null name never matches.
bool findKey(const char* name, KeySpec* found) {
  if (!name) return false;
  for (const auto& [n, k] : keys())
    if (n == name) {
      *found = k;
      return true;
    }
  return false;
}

// A listed key counts as present only while its state file exists, so deleting the file removes
// the key without changing the list.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// g_mu guards every global below and configValues too. g_open maps each live handle to its spec.
// g_cancel is a generation count that wakes waiters. g_failNext holds one-shot failure codes by
// entry point name.
std::mutex g_mu;
std::condition_variable g_cv;
std::map<void*, KeySpec> g_open;
std::deque<std::pair<std::string, int>> g_events;
unsigned g_cancel = 0;
int g_begins = 0, g_ends = 0;
std::map<std::string, uint32_t> g_failNext;

// Removes the armed code as it returns it, so it affects only one call. A result of 0 means
// nothing is armed.
uint32_t failing(const char* fn) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_failNext.find(fn);
  if (it == g_failNext.end()) return 0;
  const uint32_t rc = it->second;
  g_failNext.erase(it);
  return rc;
}

}  // namespace

// The next call of the named entry point fails with rc.
SIM_EXPORT void SimFailNext(const char* fn, uint32_t rc) {
  std::lock_guard<std::mutex> g(g_mu);
  // A second call for the same name replaces the first code. An rc of 0 arms nothing, because
  // failing() reads 0 as success.
  g_failNext[fn] = rc;
}

SIM_EXPORT void SimPostEvent(const char* name, int event) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.emplace_back(name, event);
  g_cv.notify_all();
}

// Open connections, transactions begun and ended.
SIM_EXPORT void SimCounters(int* open, int* begins, int* ends) {
  std::lock_guard<std::mutex> g(g_mu);
  *open = static_cast<int>(g_open.size());
  *begins = g_begins;
  *ends = g_ends;
}

// Builds a double-null-terminated list that includes keys whose state file is missing. Example:
// keys "A" and "B" give "A\0B\0\0", 5 bytes, count 2.
SIM_EXPORT uint32_t DMListReaders(char* names, int32_t* len, int32_t* count) {
  if (!names || !len || !count) return kBadArg;
  std::string list;
  int32_t n = 0;
  for (const auto& k : keys()) {
    list += k.first;
    list.push_back('\0');
    ++n;
  }
  list.push_back('\0');
  // On a short buffer nothing is written and *len keeps the caller's size.
  if (static_cast<size_t>(*len) < list.size()) return 0x10000007;
  std::memcpy(names, list.data(), list.size());
  *len = static_cast<int32_t>(list.size());
  *count = n;
  return 0;
}

SIM_EXPORT uint32_t DMGetDevState(const char* name, int32_t* state) {
  if (!state) return kBadArg;
  KeySpec k;
  *state = findKey(name, &k) && exists(k.state) ? 32 : 16;
  return 0;
}

SIM_EXPORT uint32_t DMConnectDev(const char* name, void** phDev) {
  if (!phDev) return kBadArg;
  // failing() takes g_mu itself, so it must run before the lock below; std::mutex is not
  // recursive.
  if (uint32_t rc = failing("DMConnectDev")) return rc;
  KeySpec k;
  if (!findKey(name, &k) || !exists(k.state)) return kNoSlot;
  // Each connection owns its own SimCard over the shared state file. The handle is that object's
  // address, which DMDisconnectDev deletes.
  auto* card = new simcard::SimCard(k.state);
  std::lock_guard<std::mutex> g(g_mu);
  g_open[card] = k;
  *phDev = card;
  return 0;
}

SIM_EXPORT uint32_t DMDisconnectDev(void* hDev) {
  if (uint32_t rc = failing("DMDisconnectDev")) return rc;
  std::lock_guard<std::mutex> g(g_mu);
  // An unknown or already closed handle returns kBadArg without deleting anything, so a second
  // disconnect does not free twice.
  if (!g_open.erase(hDev)) return kBadArg;
  delete static_cast<simcard::SimCard*>(hDev);
  return 0;
}

SIM_EXPORT uint32_t DMTransmit(void* hDev, const uint8_t* cmd, int32_t cmdLen, uint8_t* ans, int32_t* ansLen,
                               int32_t* cosState) {
  if (uint32_t rc = failing("DMTransmit")) return rc;
  // The handle goes straight to the simcard library without being checked against g_open.
  return simcard_transmit(hDev, cmd, cmdLen, ans, ansLen, cosState);
}

SIM_EXPORT uint32_t DMGetSerialNum(void* hDev, uint8_t* serial) {
  if (uint32_t rc = failing("DMGetSerialNum")) return rc;
  return simcard_get_serial(hDev, serial);
}

SIM_EXPORT uint32_t DMGetATR(void* hDev, uint8_t* atr, int32_t* len) { return simcard_get_atr(hDev, atr, len); }

SIM_EXPORT uint32_t DMReset(void* hDev, uint8_t* atr, int32_t* len) {
  if (!hDev) return kBadArg;
  // Resets the card, then reports the ATR exactly as DMGetATR does.
  static_cast<simcard::SimCard*>(hDev)->reset();
  return simcard_get_atr(hDev, atr, len);
}

SIM_EXPORT uint32_t DMGetMaxTransmitLen(void* hDev, int32_t* send, int32_t* recv) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_open.find(hDev);
  if (it == g_open.end() || !send || !recv) return kBadArg;
  if (it->second.send == 0) return kNoQuery;
  *send = it->second.send;
  *recv = it->second.recv;
  return 0;
}

// These only count calls; nothing is locked. DMEndTransaction has no failure hook, so an end is
// counted even after a begin was made to fail.
SIM_EXPORT uint32_t DMBeginTransaction(void*) {
  if (uint32_t rc = failing("DMBeginTransaction")) return rc;
  std::lock_guard<std::mutex> g(g_mu);
  ++g_begins;
  return 0;
}

SIM_EXPORT uint32_t DMEndTransaction(void*) {
  std::lock_guard<std::mutex> g(g_mu);
  ++g_ends;
  return 0;
}

SIM_EXPORT uint32_t DMWaitForDevEvent(char* name, int32_t* len, int32_t* event) {
  if (!name || !len || !event) return kBadArg;
  std::unique_lock<std::mutex> g(g_mu);
  // Records the current generation, so only a cancel that comes after this point releases the
  // wait.
  const unsigned cancel = g_cancel;
  g_cv.wait(g, [&] { return !g_events.empty() || g_cancel != cancel; });
  // A queued event is delivered even if a cancel also came. A pure cancel returns 0 and leaves the
  // buffers untouched.
  if (g_events.empty()) return 0;  // cancelled: nothing written
  const auto [n, e] = g_events.front();
  g_events.pop_front();
  if (n.size() + 1 > static_cast<size_t>(*len)) return 0x10000007;
  // Here *len counts the terminating null. KXGetConfigValueString does not.
  std::memcpy(name, n.c_str(), n.size() + 1);
  *len = static_cast<int32_t>(n.size() + 1);
  *event = e;
  return 0;
}

SIM_EXPORT uint32_t DMCancelWaitForDevEvent() {
  std::lock_guard<std::mutex> g(g_mu);
  ++g_cancel;
  g_cv.notify_all();
  return 0;
}

// Configuration values, kept in memory; integers as hexadecimal text, as the
// transport stores them.
namespace {
// One store for the whole process, shared by all keys and guarded by g_mu.
std::map<std::string, std::string>& configValues() {
  static std::map<std::string, std::string> v;
  return v;
}
}  // namespace

SIM_EXPORT uint32_t KXSetConfigValueInt(const char* key, int32_t value, const char*) {
  if (!key) return kBadArg;
  char text[16];
  // Example: 255 is stored as "ff", and -1 as "ffffffff". strtoul reads that back as 4294967295,
  // which the cast turns into -1 again.
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  std::lock_guard<std::mutex> g(g_mu);
  configValues()[key] = text;
  return 0;
}

SIM_EXPORT uint32_t KXGetConfigValueInt(const char* key, int32_t* value, int32_t def, const char*) {
  if (!key || !value) return kBadArg;
  std::lock_guard<std::mutex> g(g_mu);
  auto it = configValues().find(key);
  *value = it == configValues().end() ? def : static_cast<int32_t>(std::strtoul(it->second.c_str(), nullptr, 16));
  return 0;
}

SIM_EXPORT uint32_t KXSetConfigValueString(const char* key, const char* value, int32_t len, const char*) {
  if (!key || !value || len < 0) return kBadArg;
  std::lock_guard<std::mutex> g(g_mu);
  // Copies exactly len bytes, so embedded nulls are kept.
  configValues()[key] = std::string(value, static_cast<size_t>(len));
  return 0;
}

SIM_EXPORT uint32_t KXGetConfigValueString(const char* key, char* value, int32_t* len, const char* def,
                                           const char*) {
  if (!key || !value || !len) return kBadArg;
  std::lock_guard<std::mutex> g(g_mu);
  auto it = configValues().find(key);
  // A null default reads as the empty string.
  const std::string v = it == configValues().end() ? std::string(def ? def : "") : it->second;
  // The caller needs room for the text plus its null. Example: "abc" needs *len of at least 4, and
  // *len is then set to 3. With less room the call returns 8 and writes nothing.
  if (static_cast<int32_t>(v.size()) + 1 > *len) return 8;
  std::memcpy(value, v.c_str(), v.size() + 1);
  *len = static_cast<int32_t>(v.size());
  return 0;
}
