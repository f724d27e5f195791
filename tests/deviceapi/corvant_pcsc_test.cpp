// A card command of libCorvant.so through the real transport and pcscd to the
// simulated key ("Vorsan Demlon 0", T=1 framing of the PC/SC channel).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "Corvant/KxApi.h"
#include "CosAPI/CosTransport.h"
#include "simcard/card.h"

namespace {

const char kKey[] = "Vorsan Demlon 0";

// Runs connect until it succeeds (the key may still be coming up behind
// pcscd), for 30 s at the most; its last result.
template <typename Connect>
uint32_t WhenPresent(Connect connect) {
  uint32_t rc = 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((rc = connect()) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return rc;
}

TEST(CorvantOverPcsc, CardCommandReachesTheSimulatedKey) {
  const std::string bin = CORVANT_BIN;
  void* lib = dlopen((bin + "/libCorvant.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  void* transport = dlopen((bin + "/libLinkry.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, transport) << "the transport beside the library was not loaded";
  auto connect = reinterpret_cast<PFN_DMConnectDev>(dlsym(transport, "DMConnectDev"));
  auto disconnect = reinterpret_cast<PFN_DMDisconnectDev>(dlsym(transport, "DMDisconnectDev"));
  auto genRandom = reinterpret_cast<uint32_t (*)(void*, uint32_t, uint8_t*)>(dlsym(lib, "MRC_GenRandom"));
  ASSERT_TRUE(connect && disconnect && genRandom);

  // The transport lists its reader names whether a key is there or not: wait
  // until the key itself answers.
  void* h = nullptr;
  ASSERT_EQ(0u, WhenPresent([&] { return connect(kKey, &h); })) << kKey << " did not connect within 30 s";
  uint8_t random[8] = {};
  EXPECT_EQ(0u, genRandom(h, sizeof random, random));
  const uint8_t zero[8] = {};
  EXPECT_NE(0, std::memcmp(random, zero, sizeof random));
  EXPECT_EQ(0u, disconnect(h));
}

// Resolves a KX export by its declared type.
#define KX_SYM(lib, name) reinterpret_cast<decltype(&::name)>(dlsym(lib, #name))

TEST(CorvantOverPcsc, FormatAndPinsThroughTheRealTransport) {
  const std::string bin = CORVANT_BIN;
  void* lib = dlopen((bin + "/libCorvant.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  const char* state = getenv("SIMCARD_STATE");
  ASSERT_NE(nullptr, state);
  // A blank key with its own serial (the state file is the daemon's, under its lock).
  simcard::SimCard(state).update([](simcard::CardState& st) {
    simcard::CardState blank;
    blank.serial = st.serial;
    blank.t0 = st.t0;
    st = blank;
  });
  auto connect = KX_SYM(lib, KXConnectDev);
  auto disconnect = KX_SYM(lib, KXDisconnectDev);
  auto begin = KX_SYM(lib, KXBeginTransaction);
  auto end = KX_SYM(lib, KXEndTransaction);
  auto format = KX_SYM(lib, KXFormat);
  auto verify = KX_SYM(lib, KXVerifyUserPin);
  auto change = KX_SYM(lib, KXChangeUserPin);
  auto readLabel = KX_SYM(lib, KXReadLabel);
  auto serial = KX_SYM(lib, KXGetSerial);
  ASSERT_TRUE(connect && disconnect && begin && end && format && verify && change && readLabel && serial);

  KXCardContext* h = nullptr;
  ASSERT_EQ(0u, WhenPresent([&] { return connect(kKey, &h); })) << kKey << " did not connect within 30 s";
  ASSERT_EQ(0u, begin(h));
  const kxFormatInfo info{"PCSC KEY", "12345678", 6, "123456", 4};
  EXPECT_EQ(0u, format(h, &info));
  uint32_t retry = 0;
  EXPECT_EQ(0x8800003Du, verify(h, "000000", &retry));
  EXPECT_EQ(3u, retry);
  EXPECT_EQ(0u, change(h, "123456", "654321", &retry));
  EXPECT_EQ(0u, verify(h, "654321", &retry));
  char label[32];
  uint32_t len = sizeof label;
  EXPECT_EQ(0u, readLabel(h, label, &len));
  EXPECT_EQ("PCSC KEY", std::string(label, len));
  uint8_t chip[8] = {};
  EXPECT_EQ(0u, serial(h, chip));
  EXPECT_EQ(0, std::memcmp(chip, h->bySerial, 8));
  EXPECT_EQ(0u, end(h));
  EXPECT_EQ(0u, disconnect(h));
}

}  // namespace
