// A card command of libCorvant.so through the real transport and pcscd to the
// simulated key ("Vorsan Demlon 0", T=1 framing of the PC/SC channel).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "CosAPI/CosTransport.h"

namespace {

TEST(CorvantOverPcsc, CardCommandReachesTheSimulatedKey) {
  const std::string bin = CORVANT_BIN;
  // RTLD_LOCAL keeps the library's symbols out of the global namespace, so every call below goes
  // through dlsym.
  void* lib = dlopen((bin + "/libCorvant.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  // RTLD_NOLOAD returns a handle only if libLinkry.so is already in the process, which here means
  // that loading libCorvant.so brought it in from the same directory.
  void* transport = dlopen((bin + "/libLinkry.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, transport) << "the transport beside the library was not loaded";
  auto list = reinterpret_cast<PFN_DMListReaders>(dlsym(transport, "DMListReaders"));
  auto connect = reinterpret_cast<PFN_DMConnectDev>(dlsym(transport, "DMConnectDev"));
  auto disconnect = reinterpret_cast<PFN_DMDisconnectDev>(dlsym(transport, "DMDisconnectDev"));
  auto genRandom = reinterpret_cast<uint32_t (*)(void*, uint32_t, uint8_t*)>(dlsym(lib, "MRC_GenRandom"));
  ASSERT_TRUE(list && connect && disconnect && genRandom);

  const char* kKey = "Vorsan Demlon 0";
  bool listed = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 50 ms for up to 30 s until the reader list holds kKey.
  while (!listed && std::chrono::steady_clock::now() < until) {
    // The list is a run of NUL-terminated names ended by an empty one; the zeroed buffer provides
    // that end even when the answer is shorter than the buffer.
    char names[1024] = {};
    int32_t len = sizeof names, count = 0;
    if (list(names, &len, &count) == 0)
      for (const char* p = names; *p && p < names + sizeof names; p += std::strlen(p) + 1)
        if (std::strcmp(p, kKey) == 0) listed = true;
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listed) << kKey << " not listed within 30 s";

  void* h = nullptr;
  ASSERT_EQ(0u, connect(kKey, &h));
  uint8_t random[8] = {};
  EXPECT_EQ(0u, genRandom(h, sizeof random, random));
  const uint8_t zero[8] = {};
  // Eight zero bytes count as no random data.
  EXPECT_NE(0, std::memcmp(random, zero, sizeof random));
  EXPECT_EQ(0u, disconnect(h));
}

}  // namespace
