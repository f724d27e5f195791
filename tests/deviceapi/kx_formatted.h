// A formatted simulated key with a connection, and the device API's exports
// that the KX function table of kx_fixture.h does not hold.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "kx_fixture.h"
#include "zvplat/ipc.h"

namespace kxtest {


// Resolves an export of the library under test with the type of its
// declaration: X(KXCreateContainer)(h, "A").
#define X(n) (kxtest::api().sym<decltype(&::n)>(#n))

struct Formatted {
  SimKey key;
  KXCardContext* h = nullptr;
  Formatted() : key(NewKey()) {
    EXPECT_EQ(0u, api().KXConnectDev(key.name.c_str(), &h));
    const kxFormatInfo info{"VORSAN KEY", "12345678", 5, "123456", 3};
    EXPECT_EQ(0u, api().KXFormat(h, &info));
  }
  // The key's container cache lives until removed: each test key's goes with it.
  ~Formatted() {
    api().KXDisconnectDev(h);
    zvplat::unlinkNamedObject("shm", "con_info_" + Hex({key.serial.begin(), key.serial.end()}));
  }
  void login() {
    uint32_t retry = 0;
    EXPECT_EQ(0u, api().KXVerifyUserPin(h, "123456", &retry));
  }
  std::vector<uint8_t> file(const std::vector<uint16_t>& path) {
    auto f = File(key, path);
    return f ? f->data : std::vector<uint8_t>{};
  }
  bool has(const std::vector<uint16_t>& path) { return File(key, path).has_value(); }
  // Names of KXListContainers, in order.
  std::vector<std::string> names() {
    char buf[1024];
    uint32_t len = sizeof buf, num = 0;
    EXPECT_EQ(0u, X(KXListContainers)(h, buf, &len, &num));
    std::vector<std::string> out;
    for (const char* p = buf; len && *p; p += std::strlen(p) + 1) out.emplace_back(p);
    EXPECT_EQ(num, out.size());
    return out;
  }
};

// Zeroes the key's container cache: the next container call of any process
// reads the card again (the image no longer carries the key's serial).
inline void DropContainerCache(Formatted& f) {
  auto m = zvplat::SharedMemory::open("con_info_" + Hex({f.key.serial.begin(), f.key.serial.end()}), 0x100000);
  ASSERT_TRUE(m);
  std::memset(m->data(), 0, 49936);
}

// The key answers the next command of that class and instruction with sw
// (the command is not carried out).
inline void RefuseNext(Formatted& f, int16_t cla, int16_t ins, uint16_t sw) {
  f.key.card().update([&](simcard::CardState& st) {
    simcard::Fault fault;
    fault.cla = cla;
    fault.ins = ins;
    fault.sw = sw;
    st.faults.push_back(fault);
  });
}

}  // namespace kxtest
