// Containers of the device API over the simulated key: the directory and
// records on the card, the shared cache seen by another process, deletion.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kx_formatted.h"
#include "zvtest/child.h"

namespace {

using kxtest::api;
using kxtest::Formatted;

constexpr uint32_t kBad = 87;

// A name output: null asks for the length, one byte short gives 8 and leaves
// the length as it was, exact room gives the bytes.
template <typename Read>
std::string ReadName(Read read) {
  uint32_t len = 0;
  EXPECT_EQ(0u, read(nullptr, &len));
  const uint32_t needed = len;
  std::vector<uint8_t> buf(needed + 1, 0xEE);
  len = needed - 1;
  EXPECT_EQ(8u, read(buf.data(), &len));
  EXPECT_EQ(needed - 1, len);
  len = needed;
  EXPECT_EQ(0u, read(buf.data(), &len));
  EXPECT_EQ(needed, len);
  return std::string(buf.begin(), buf.begin() + needed);
}

// Puts a file into DF 6F04 of the key (as key generation would).
void AddFile(Formatted& f, uint16_t fid, size_t size) {
  f.key.card().update([&](simcard::CardState& st) {
    const simcard::FileNode* df = kxtest::FindFile(st, {0x6F04});
    simcard::FileNode n{};
    n.id = st.nextId++;
    n.parent = df->id;
    n.fid = fid;
    n.access = 0x0F0F;
    n.data.assign(size, 0x11);
    st.files.push_back(n);
  });
}

TEST(KxContainer, CreateListDescribeAndLimits) {
  Formatted f;
  uint32_t len = 99, num = 99;
  EXPECT_EQ(0u, X(KXListContainers)(f.h, nullptr, &len, &num));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(0u, num);

  const std::string longest(64, 'n');
  EXPECT_EQ(0u, X(KXCreateContainer)(f.h, "A"));
  EXPECT_EQ(0x88000050u, X(KXCreateContainer)(f.h, "A"));
  EXPECT_EQ(0u, X(KXCreateContainer)(f.h, longest.c_str()));
  EXPECT_EQ(kBad, X(KXCreateContainer)(f.h, std::string(65, 'n').c_str()));
  EXPECT_EQ(kBad, X(KXCreateContainer)(f.h, ""));
  EXPECT_EQ((std::vector<std::string>{"A", longest}), f.names());

  // On the card: directory mask, record lengths, the record itself.
  const auto dir = f.file({0x6F04, 0x7F02});
  EXPECT_EQ("03000000FFFFFFFF1900000058000000", kxtest::Hex({dir.begin(), dir.begin() + 16}));
  const auto rec = f.file({0x6F04, 0x7F20});
  EXPECT_EQ("000000000000000000000000000000000000000001000000" "41", kxtest::Hex(rec));
  auto node = kxtest::File(f.key, {0x6F04, 0x7F21});
  ASSERT_TRUE(node);
  EXPECT_EQ(0x0F0F, node->access);

  for (const char* n : {"c2", "c3", "c4", "c5", "c6", "c7"}) EXPECT_EQ(0u, X(KXCreateContainer)(f.h, n));
  EXPECT_EQ(0x88000039u, X(KXCreateContainer)(f.h, "ninth"));
  uint32_t count = 0;
  EXPECT_EQ(0u, X(KXGetContainerNum)(f.h, &count));
  EXPECT_EQ(8u, count);

  // The list's length rules: exact room works, one byte less gives 8.
  const std::string list = ReadName([&](uint8_t* b, uint32_t* l) {
    uint32_t n = 0;
    return X(KXListContainers)(f.h, reinterpret_cast<char*>(b), l, &n);
  });
  EXPECT_EQ(2 + 65 + 6 * 3 + 1, list.size());

  uint32_t param = 7;
  EXPECT_EQ(0u, X(KXGetContainerParam)(f.h, longest.c_str(), &param));
  EXPECT_EQ(0u, param);
  EXPECT_EQ(0x88000068u, X(KXGetContainerParam)(f.h, "a", &param));  // names are case-sensitive
  EXPECT_EQ(kBad, X(KXGetContainerParam)(f.h, "", &param));
  EXPECT_EQ(kBad, X(KXGetContainerName)(f.h, 8, nullptr, &len, &param));
}

TEST(KxContainer, NameByIndexSkipsFreeSlotsAndParamBitsFollowTheFiles) {
  Formatted f;
  for (const char* n : {"s0", "s1", "s2", "s3"}) ASSERT_EQ(0u, X(KXCreateContainer)(f.h, n));
  ASSERT_EQ(0u, X(KXDelContainer)(f.h, "s1"));
  ASSERT_EQ(0u, X(KXDelContainer)(f.h, "s2"));
  const std::string name = ReadName([&](uint8_t* b, uint32_t* l) {
    uint32_t p = 0;
    return X(KXGetContainerName)(f.h, 1, reinterpret_cast<char*>(b), l, &p);
  });
  EXPECT_EQ(std::string("s3", 3), name);
  uint32_t len = 0, param = 0;
  EXPECT_EQ(0x88000068u, X(KXGetContainerName)(f.h, 2, nullptr, &len, &param));

  // Key pairs in slot 3 (exchange RSA 1024, signature SM2) with a signature
  // certificate, put on the card behind the cache's back; a cache holding no
  // image of this key is read again from the card.
  AddFile(f, 0x7F73, 146);
  AddFile(f, 0x7F63, 343);
  AddFile(f, 0x7F43, 68);
  AddFile(f, 0x7F33, 32);
  AddFile(f, 0x7F53, 10);
  f.key.card().update([&](simcard::CardState& st) {
    for (auto& n : st.files)
      if (n.fid == 0x7F23) {
        n.data[8] = 3;    // both pairs
        n.data[16] = 10;  // signature certificate length
      }
  });
  EXPECT_EQ(0u, X(KXGetContainerParam)(f.h, "s3", &param));
  EXPECT_EQ(0u, param) << "the cache answers while it holds this key's image";
  kxtest::DropContainerCache(f);
  EXPECT_EQ(0u, X(KXGetContainerParam)(f.h, "s3", &param));
  EXPECT_EQ(0x1u | 0x10u | 0x10000u | 0x20000u | 0x400000u, param);

  // Deleting the signature item keeps the exchange pair.
  EXPECT_EQ(0u, X(KXDelContainerItem)(f.h, "s3", 2));
  EXPECT_FALSE(f.has({0x6F04, 0x7F43}));
  EXPECT_FALSE(f.has({0x6F04, 0x7F33}));
  EXPECT_FALSE(f.has({0x6F04, 0x7F53}));
  EXPECT_TRUE(f.has({0x6F04, 0x7F73}));
  EXPECT_EQ(0u, X(KXGetContainerParam)(f.h, "s3", &param));
  EXPECT_EQ(0x11u, param);
  const auto rec = f.file({0x6F04, 0x7F23});
  EXPECT_EQ(1, rec[8]);
  EXPECT_EQ(0, rec[16]);
  EXPECT_EQ(kBad, X(KXDelContainerItem)(f.h, "s3", 3));

  // The whole container goes with its remaining files.
  EXPECT_EQ(0u, X(KXDelContainer)(f.h, "s3"));
  EXPECT_FALSE(f.has({0x6F04, 0x7F73}));
  EXPECT_FALSE(f.has({0x6F04, 0x7F63}));
  EXPECT_FALSE(f.has({0x6F04, 0x7F23}));
  EXPECT_EQ(std::vector<std::string>{"s0"}, f.names());
  EXPECT_EQ(0x88000068u, X(KXDelContainer)(f.h, "s3"));
}

TEST(KxContainer, DeletionRefusedInSafeState1AndFailuresReported) {
  Formatted f;
  ASSERT_EQ(0u, X(KXCreateContainer)(f.h, "A"));
  AddFile(f, 0x7F70, 146);
  f.key.card().update([&](simcard::CardState& st) { st.safeState = 1; });
  EXPECT_EQ(0x88000043u, X(KXDelContainer)(f.h, "A"));
  EXPECT_EQ(0x88000043u, X(KXDelContainerItem)(f.h, "A", 1));
  EXPECT_TRUE(f.has({0x6F04, 0x7F20}));
  EXPECT_EQ(std::vector<std::string>{"A"}, f.names());

  // A deletion the key refuses is reported (missing files are fine).
  f.key.card().update([&](simcard::CardState& st) {
    st.safeState = 3;
    simcard::Fault fault;
    fault.ins = 0xE4;
    fault.sw = 0x6982;
    st.faults.push_back(fault);
  });
  EXPECT_NE(0u, X(KXDelContainer)(f.h, "A"));
}

TEST(KxContainer, LoaderBoundsTheCardsLengths) {
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    uint32_t rc;
  } cases[] = {
      {"record length beyond a record", 8, 200, 0x8800003A},
      {"record length 0 for a used slot", 8, 0, 0x8800003A},
      {"record length below the head", 8, 24, 0x8800003A},
  };
  for (const Case& c : cases) {
    Formatted f;
    ASSERT_EQ(0u, X(KXCreateContainer)(f.h, "A"));
    f.key.card().update([&](simcard::CardState& st) {
      for (auto& n : st.files)
        if (n.fid == 0x7F02) n.data[c.at] = c.value;
    });
    kxtest::DropContainerCache(f);
    uint32_t num = 0;
    EXPECT_EQ(c.rc, X(KXGetContainerNum)(f.h, &num)) << c.what;
  }
  Formatted f;
  ASSERT_EQ(0u, X(KXCreateContainer)(f.h, "A"));
  f.key.card().update([&](simcard::CardState& st) {
    for (auto& n : st.files)
      if (n.fid == 0x7F20) n.data[20] = 60;  // name longer than the record
  });
  kxtest::DropContainerCache(f);
  uint32_t num = 0;
  EXPECT_EQ(0x8800003Au, X(KXGetContainerNum)(f.h, &num));
}

TEST(KxContainer, AnotherProcessSeesANewContainerThroughTheCache) {
  Formatted f;
  ASSERT_EQ(0u, X(KXCreateContainer)(f.h, "first"));
  int ready[2], go[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(go));
  // The child is a process of its own that loads the key once before the
  // parent adds a container.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KXCardContext* h = nullptr;
    if (api().KXConnectDev(f.key.name.c_str(), &h) != 0) _exit(2);
    char buf[256];
    uint32_t len = sizeof buf, num = 0;
    if (X(KXListContainers)(h, buf, &len, &num) != 0 || num != 1) _exit(3);
    if (write(ready[1], "r", 1) != 1 || !zvtest::awaitByte(go[0])) _exit(4);
    len = sizeof buf;
    if (X(KXListContainers)(h, buf, &len, &num) != 0 || num != 2) _exit(5);
    if (std::strcmp(buf + 6, "second") != 0) _exit(6);
    api().KXDisconnectDev(h);
    _exit(0);
  }
  ASSERT_TRUE(zvtest::awaitByte(ready[0])) << "the child did not load the key";
  ASSERT_EQ(0u, X(KXCreateContainer)(f.h, "second"));
  // The card no longer lists it: only the cache can tell the child.
  f.key.card().update([&](simcard::CardState& st) {
    for (auto& n : st.files)
      if (n.fid == 0x7F02) n.data[0] = 1;
  });
  ASSERT_EQ(1, write(go[1], "g", 1));
  EXPECT_EQ(0, zvtest::reapChild(pid)) << "the child did not see the new container";
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

// An erase and a removal event blank the key's cache; the removal also makes
// this process read the card again.
TEST(KxContainer, EraseAndRemovalBlankTheCache) {
  Formatted f;
  ASSERT_EQ(0u, X(KXCreateContainer)(f.h, "A"));
  const std::string name = "con_info_" + kxtest::Hex({f.key.serial.begin(), f.key.serial.end()});
  auto cache = zvplat::SharedMemory::open(name, 0x100000);
  ASSERT_TRUE(cache);
  const auto* image = static_cast<const uint8_t*>(cache->data());
  EXPECT_EQ(1, image[0]);  // mask: slot 0
  EXPECT_EQ(0, std::memcmp(image + 49928, f.key.serial.data(), 8));

  char reader[64];
  uint32_t len = sizeof reader, event = 0;
  api().SimPostEvent(f.key.name.c_str(), KX_DEVICE_REMOVE);
  ASSERT_EQ(0u, api().KXWaitForDevEvent(reader, &len, &event));
  EXPECT_TRUE(std::all_of(image, image + 49936, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::vector<std::string>{"A"}, f.names()) << "read again from the card";
  EXPECT_EQ(1, image[0]);

  ASSERT_EQ(0u, api().KXErase(f.h));
  EXPECT_TRUE(std::all_of(image, image + 49936, [](uint8_t b) { return b == 0; }));
}

}  // namespace
