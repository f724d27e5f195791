// The secret buffer: bounds, wiping, and memory kept out of core dumps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "zvsecret.h"

namespace {

// The VmFlags line of /proc/self/smaps for the mapping holding p.
std::string vmFlagsOf(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {
      inside = at >= lo && at < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

TEST(SecretBuffer, HoldsTextAndBytesWithinItsRoomAndWipes) {
  zvsecret::SecretBuffer t(8);
  ASSERT_TRUE(t.assign("1234567", 7));
  EXPECT_STREQ(t.data(), "1234567");
  EXPECT_FALSE(t.assign("12345678", 8));  // no room for the zero
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(std::string(t.data(), 8), std::string(8, '\0'));  // a refused copy leaves nothing behind
  ASSERT_TRUE(t.assignBytes("12345678", 8));                   // bytes need no zero
  EXPECT_EQ(t.size(), 8u);
  EXPECT_FALSE(t.assignBytes("123456789", 9));
  ASSERT_TRUE(t.assign("abc", 3));
  t.wipe();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(std::string(t.data(), 8), std::string(8, '\0'));
}

TEST(SecretBuffer, MovingHandsOverTheMemory) {
  zvsecret::SecretBuffer from(16);
  ASSERT_TRUE(from.assign("secret", 6));
  const char* const memory = from.data();
  zvsecret::SecretBuffer to(std::move(from));
  EXPECT_EQ(to.data(), memory);
  EXPECT_STREQ(to.data(), "secret");
  EXPECT_EQ(to.capacity(), 16u);
  EXPECT_EQ(from.data(), nullptr);
  EXPECT_EQ(from.capacity(), 0u);
  EXPECT_FALSE(from.assign("x", 1));
  from.wipe();
}

TEST(SecretBuffer, MemoryIsKeptOutOfCoreDumps) {
  zvsecret::SecretBuffer t(100);
  std::string flags = vmFlagsOf(t.data());
  ASSERT_FALSE(flags.empty()) << "mapping not found";
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
}

}  // namespace
