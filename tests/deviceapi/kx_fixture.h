// The device API as its tests reach it: one copy of libCorvant.so per test
// program, loaded from a private folder with the simulated-key transport
// beside it as libLinkry.so, and simulated keys made at test time (each with
// its own reader name and serial, so that programs running at the same time
// never share a key, a reader mutex or a cached PIN).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Corvant/KxApi.h"
#include "CosAPI/CosTransport.h"
#include "simcard/card.h"
#include "simcard/keys.h"
#include "zvplat/ipc.h"
#include <openssl/evp.h>
#include <array>

namespace kxtest {

#define KX_TEST_FUNCTIONS(F)                                                                                     \
  F(KXListReaders) F(KXWaitForDevEvent) F(KXCancelWaitForDevEvent) F(KXGetDevState) F(KXConnectDev)              \
  F(KXDisconnectDev) F(KXBeginTransaction) F(KXEndTransaction) F(KXVerifyUserPin) F(KXVerifySOPin)               \
  F(KXChangeUserPin) F(KXChangeSOPin) F(KXReWriteUserPin) F(KXGetUserPinRetryNum) F(KXGetSOPinRetryNum)          \
  F(KXGetUserPinRetryNumEx) F(KXGetSOPinRetryNumEx) F(KXChangePINRetryNum) F(KXChangePINRetryNumEx)              \
  F(KXGetChangePINFlage) F(KXDevAuth) F(KXDeviceAuth) F(KXChangeDevAuth) F(KXWriteCachedPin) F(KXReadCachedPin)   \
  F(KXClearPin) F(KXClearAllPin) F(KXErase) F(KXFormat) F(KXFormatEx2) F(KXFormatEx3) F(KXReadLabel)              \
  F(KXWriteLabel) F(KXGetSerial) F(KXGetTotalSize) F(KXGetFreeSize) F(KXGetDeviceInfo) F(KXWriteDSN) F(KXReadDSN) \
  F(KXWritePCODE) F(KXWritePCODEEx) F(KXReadPCODE) F(KXReset) F(KXGetDevSafeState) F(KXSetDevChgEvent)

struct Api {
#define KX_MEMBER(n) decltype(&::n) n = nullptr;
  KX_TEST_FUNCTIONS(KX_MEMBER)
#undef KX_MEMBER
  void* lib = nullptr;
  void* transport = nullptr;
  void (*SimPostEvent)(const char*, int) = nullptr;
  void (*SimFailNext)(const char*, uint32_t) = nullptr;
  void (*SimCounters)(int*, int*, int*) = nullptr;
  std::string dir;
  // Resolves an export by name (for the ones the table above does not hold).
  template <typename F>
  F sym(const char* name) const {
    return reinterpret_cast<F>(dlsym(lib, name));
  }
};

// The transport's keys, by reader name. The device table of a process holds
// 32 names for its whole life, so keys made later reuse the names of a pool.
// (Never freed: the exit handler below still reads it.)
inline std::map<std::string, std::string>& keyMap() {
  static auto* keys = new std::map<std::string, std::string>;
  return *keys;
}
constexpr int kNamePool = 24;

// The process's copy of the library (loaded once; the device table is the
// process's too).
inline const Api& api() {
  static const Api* a = [] {
    auto* x = new Api;
    char tmpl[] = "/tmp/corvant_kx.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    x->dir = tmpl;
    namespace fs = std::filesystem;
    fs::copy_file(std::string(CORVANT_BIN) + "/libCorvant.so", x->dir + "/libCorvant.so");
    fs::copy_file(std::string(CORVANT_BIN) + "/libcorvant_simkey.so", x->dir + "/libLinkry.so");
    const std::string conf = x->dir + "/corvant.conf";
    std::ofstream(conf) << "system_dir=/nonexistent\n";
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    setenv("CORVANT_SETTINGS", conf.c_str(), 1);
    x->lib = dlopen((x->dir + "/libCorvant.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!x->lib) std::abort();
    x->transport = dlopen((x->dir + "/libLinkry.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!x->transport) std::abort();
#define KX_RESOLVE(n) x->n = reinterpret_cast<decltype(&::n)>(dlsym(x->lib, #n));
    KX_TEST_FUNCTIONS(KX_RESOLVE)
#undef KX_RESOLVE
    x->SimPostEvent = reinterpret_cast<void (*)(const char*, int)>(dlsym(x->transport, "SimPostEvent"));
    x->SimFailNext = reinterpret_cast<void (*)(const char*, uint32_t)>(dlsym(x->transport, "SimFailNext"));
    x->SimCounters = reinterpret_cast<void (*)(int*, int*, int*)>(dlsym(x->transport, "SimCounters"));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(api().dir, ec);
      // The readers' named mutexes outlive the process otherwise.
      for (const auto& key : keyMap()) zvplat::unlinkNamedObject("mutex", key.first + "_ZVCSPApi_Mutex_Name_5.0");
    });
    return x;
  }();
  return *a;
}

// A simulated key of the transport: its reader name and its state file.
struct SimKey {
  std::string name;
  std::string state;
  std::array<uint8_t, 8> serial{};
  simcard::SimCard& card() {
    if (!card_) card_ = std::make_unique<simcard::SimCard>(state);
    return *card_;
  }
  std::shared_ptr<simcard::SimCard> card_;
};

// A new key (blank: no MF), listed by the transport from now on.
// sizes: "@send,recv" for a key that reports its transfer sizes.
inline SimKey NewKey(const std::string& sizes = "") {
  static int n = 0;
  const Api& a = api();
  SimKey k;
  ++n;
  k.name = "Sim " + std::to_string(getpid()) + " " + std::to_string(n % kNamePool);
  k.state = a.dir + "/key" + std::to_string(n) + ".state";
  const uint32_t pid = static_cast<uint32_t>(getpid());
  k.serial = {{0x56, 0x53, static_cast<uint8_t>(pid >> 24), static_cast<uint8_t>(pid >> 16),
               static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid), 0xA0, static_cast<uint8_t>(n)}};
  k.card().update([&](simcard::CardState& st) { st.serial = k.serial; });
  keyMap()[k.name] = k.state + sizes;
  std::string list;
  for (const auto& [name, value] : keyMap()) list += (list.empty() ? "" : ";") + name + "=" + value;
  setenv("CORVANT_SIM_KEYS", list.c_str(), 1);
  return k;
}

inline std::string Hex(const std::vector<uint8_t>& v) {
  std::string s;
  char b[3];
  for (uint8_t c : v) {
    std::snprintf(b, sizeof b, "%02X", c);
    s += b;
  }
  return s;
}

// The commands the key received since its log was last cleared, as hex.
inline std::vector<std::string> Commands(SimKey& k) {
  std::vector<std::string> out;
  for (const auto& e : k.card().apduLog()) out.push_back(Hex(e.command));
  return out;
}

// The rules of every output buffer: null asks for the length (0), one byte
// short gives 8, and both write the needed length; with room the bytes come.
// read(buffer, &length) calls the export; returns the bytes it gave.
template <typename Read>
std::string ReadWithLengthRules(Read read) {
  uint32_t len = 0;
  EXPECT_EQ(0u, read(nullptr, &len));
  const uint32_t needed = len;
  std::vector<uint8_t> buf(needed + 1, 0xEE);
  if (needed > 0) {
    len = needed - 1;
    EXPECT_EQ(8u, read(buf.data(), &len));
    EXPECT_EQ(needed, len);
  }
  len = needed + 1;
  EXPECT_EQ(0u, read(buf.data(), &len));
  EXPECT_EQ(needed, len);
  return std::string(buf.begin(), buf.begin() + std::min(len, needed));
}

// The 6-byte value of a PIN text: the bytes of MD5(text), MD5(MD5(text)), ...
// whose two nibbles are both decimal digits, the first six of them.
inline std::vector<uint8_t> PinValue(const std::string& pin) {
  std::vector<uint8_t> out;
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(pin.data(), pin.size(), d, &n, EVP_md5(), nullptr);
  while (out.size() < 6) {
    for (unsigned i = 0; i < 16 && out.size() < 6; ++i)
      if ((d[i] >> 4) <= 9 && (d[i] & 15) <= 9) out.push_back(d[i]);
    unsigned char e[16];
    EVP_Digest(d, 16, e, &n, EVP_md5(), nullptr);
    std::copy(e, e + 16, d);
  }
  return out;
}

// Gives a blank key what the PIN functions use: MF, EF 6F08 with the
// limits, DF 6F00 and the PIN keys (written in clear through the card
// commands, before the MF is activated).
inline void Personalise(SimKey& k, const std::string& user, const std::string& so, uint8_t userLimit,
                        uint8_t soLimit, uint8_t verifyMode) {
  const Api& a = api();
  auto createMF = a.sym<uint32_t (*)(void*, uint8_t*, uint32_t)>("MRC_CreateMF");
  auto createEF = a.sym<uint32_t (*)(void*, uint32_t, uint32_t, uint32_t, uint32_t)>("MRC_CreateEF");
  auto createDF = a.sym<uint32_t (*)(void*, uint32_t, const uint8_t*, uint32_t, uint32_t)>("MRC_CreateDF");
  auto selMF = a.sym<uint32_t (*)(void*)>("MRC_SelMF");
  auto writeEF = a.sym<uint32_t (*)(void*, uint32_t, const uint8_t*, uint32_t*)>("MRC_WriteEF");
  KXCardContext* h = nullptr;
  ASSERT_EQ(0u, a.KXConnectDev(k.name.c_str(), &h));
  ASSERT_EQ(0u, createMF(h->hDev, nullptr, 0x0F0F));
  ASSERT_EQ(0u, createEF(h->hDev, 0x6F08, 0, 0x0F1F, 64));
  uint8_t limits[64] = {};
  limits[2] = userLimit;
  limits[3] = soLimit;
  uint32_t n = sizeof limits;
  ASSERT_EQ(0u, writeEF(h->hDev, 0, limits, &n));
  ASSERT_EQ(0u, selMF(h->hDev));
  ASSERT_EQ(0u, createDF(h->hDev, 0x6F00, nullptr, 0, 0x0F0F));
  ASSERT_EQ(0u, a.KXDisconnectDev(h));
  k.card().update([&](simcard::CardState& st) {
    simcard::AddPin(st, 0x2A, PinValue(user), userLimit, false);
    simcard::AddPin(st, 0x6D, PinValue(so), soLimit, true);
    simcard::KeyState ks = simcard::LoadKeys(st);
    ks.verifyMode = verifyMode;
    simcard::SaveKeys(st, ks);
  });
}

// The file at path of file ids below the MF (empty path: the MF), or null.
inline const simcard::FileNode* FindFile(const simcard::CardState& st, const std::vector<uint16_t>& path) {
  const simcard::FileNode* cur = nullptr;
  for (const auto& f : st.files)
    if (f.parent == 0) cur = &f;
  for (uint16_t fid : path) {
    if (!cur) return nullptr;
    const simcard::FileNode* next = nullptr;
    for (const auto& f : st.files)
      if (f.parent == cur->id && f.fid == fid) next = &f;
    cur = next;
  }
  return cur;
}

// A copy of the key's file at path (file ids below the MF); none when missing.
inline std::optional<simcard::FileNode> File(SimKey& k, const std::vector<uint16_t>& path) {
  const simcard::CardState st = k.card().snapshot();
  const simcard::FileNode* f = FindFile(st, path);
  return f ? std::optional<simcard::FileNode>(*f) : std::nullopt;
}

inline simcard::CardKey KeyOf(SimKey& k, uint8_t id) {
  const simcard::KeyState ks = simcard::LoadKeys(k.card().snapshot());
  auto it = ks.keys.find(id);
  return it == ks.keys.end() ? simcard::CardKey{} : it->second;
}

}  // namespace kxtest
