// Callers' files on the key: placement, access words, the index, offsets and
// the delete rights against the key's safe state.
#include <gtest/gtest.h>

#include <cstring>

#include "kx_formatted.h"

namespace {

using kxtest::Formatted;

// The status every argument check in these file tests expects from the device API.
constexpr uint32_t kBad = 87;

// Arguments follow FileInfo's field order, with the delete right before the read and write rights.
// The two trailing fields are zeroed.
FileInfo Info(uint32_t id, uint32_t del, uint32_t read, uint32_t write, uint32_t size) {
  return FileInfo{id, del, read, write, size, 0, 0};
}

// The case table gives where each id lands. Ids 0x1234 and 0x0001 sit under DF 6F11 with their own
// id, while 0x6F01 and 0xFF10 go under 6F12 as 0x3001 and 0xC010. The access word reflects only
// the read and write rights, e.g. read user and write none gives 0x1F0F.
TEST(KxFile, PlacementAccessWordAndIndexEntry) {
  Formatted f;
  f.login();
  struct Case {
    uint32_t id;
    uint32_t read, write, del;
    std::vector<uint16_t> path;
    uint16_t access;
  } cases[] = {
      {0x1234, ZV_USER_PIN, ZV_NEEDNT_PIN, ZV_SO_PIN, {0x6F11, 0x1234}, 0x1F0F},
      {0x6F01, ZV_NEEDNT_PIN, ZV_SO_PIN, ZV_USER_PIN, {0x6F12, 0x3001}, 0x0F3F},
      {0xFF10, ZV_SO_PIN, ZV_USER_PIN, ZV_NEEDNT_PIN, {0x6F12, 0xC010}, 0x3F1F},
      {0x0001, ZV_NEEDNT_PIN, ZV_NEEDNT_PIN, ZV_NEEDNT_PIN, {0x6F11, 0x0001}, 0x0F0F},
  };
  for (const Case& c : cases) {
    const FileInfo info = Info(c.id, c.del, c.read, c.write, 100);
    ASSERT_EQ(0u, X(KXCreateFile)(f.h, &info)) << std::hex << c.id;
    auto node = kxtest::File(f.key, c.path);
    ASSERT_TRUE(node) << std::hex << c.id;
    EXPECT_EQ(c.access, node->access) << std::hex << c.id;
    EXPECT_EQ(100u, node->data.size());
    // Preset to 9 so that an output the call never writes is caught.
    uint32_t right = 9, state = 9, size = 0;
    for (uint32_t type : {uint32_t{KX_DELETE_RIGHT}, uint32_t{KX_READ_RIGHT}, uint32_t{KX_WRITE_RIGHT}}) {
      EXPECT_EQ(0u, X(KXGetFileRight)(f.h, c.id, type, &right));
      EXPECT_EQ(type == KX_DELETE_RIGHT ? c.del : type == KX_READ_RIGHT ? c.read : c.write, right);
    }
    EXPECT_EQ(0u, X(KXHasFileExist)(f.h, c.id, &state));
    EXPECT_EQ(1u, state);
    EXPECT_EQ(0u, X(KXGetFileSize)(f.h, c.id, &size));
    EXPECT_EQ(100u, size);
  }
  // Index entries begin with the file id. The first twelve bytes cover the first two files in
  // creation order.
  const auto index = f.file({0x6F13});
  EXPECT_EQ("1234010200FF6F01020001FF", kxtest::Hex({index.begin(), index.begin() + 12}));

  uint32_t right = 9, state = 9;
  // A missing file is reported as 0x88000037 and still has its right output zeroed (9 becomes 0).
  EXPECT_EQ(0x88000037u, X(KXGetFileRight)(f.h, 0x4444, KX_READ_RIGHT, &right));
  EXPECT_EQ(0u, right);
  // Existence is a query: a missing file succeeds with state 0 rather than failing.
  EXPECT_EQ(0u, X(KXHasFileExist)(f.h, 0x4444, &state));
  EXPECT_EQ(0u, state);

  struct Bad {
    const char* what;
    FileInfo info;
  } bad[] = {
      {"read right 3", Info(0x10, 0, 3, 0, 10)},
      {"delete right 7", Info(0x10, 7, 0, 0, 10)},
      {"file id above 0xFFFF", Info(0x10000, 0, 0, 0, 10)},
      {"size above 32765", Info(0x10, 0, 0, 0, 32766)},
  };
  // None of these reach the key; the check below confirms no file 0x0010 was left.
  for (const Bad& c : bad) EXPECT_EQ(kBad, X(KXCreateFile)(f.h, &c.info)) << c.what;
  EXPECT_EQ(kBad, X(KXGetFileRight)(f.h, 0x1234, 4, &right));
  EXPECT_FALSE(f.has({0x6F11, 0x0010}));
}

TEST(KxFile, OffsetsAreBoundedByTheFile) {
  Formatted f;
  const FileInfo info = Info(0x0200, ZV_NEEDNT_PIN, ZV_NEEDNT_PIN, ZV_NEEDNT_PIN, 100);
  ASSERT_EQ(0u, X(KXCreateFile)(f.h, &info));
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  // Five bytes at offset 95 of 100 end exactly at the file's end, the largest write allowed there.
  EXPECT_EQ(0u, X(KXWriteFile)(f.h, 0x0200, 95, data, 5));
  uint8_t out[8] = {};
  uint32_t len = 5;
  EXPECT_EQ(0u, X(KXReadFile)(f.h, 0x0200, 95, out, &len));
  EXPECT_EQ(5u, len);
  EXPECT_EQ(0, std::memcmp(out, data, 5));
  len = 0;
  len = 3;
  // A null buffer succeeds and leaves the requested length of 3 unchanged.
  EXPECT_EQ(0u, X(KXReadFile)(f.h, 0x0200, 0, nullptr, &len));
  EXPECT_EQ(3u, len);
  // The last two cases overflow in 32 bits: 0xFFFFFFF0 + 0x20 wraps to 0x10 and 4 + 0xFFFFFFFE
  // wraps to 2. Both look in range unless the sum is checked for wrapping.
  struct Case {
    const char* what;
    uint32_t offset, len;
  } cases[] = {
      {"10 bytes at 95 of 100", 95, 10},
      {"offset at the size", 100, 1},
      {"offset + length wraps in 32 bits", 0xFFFFFFF0u, 0x20},
      {"length wraps past a small offset", 4, 0xFFFFFFFEu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kBad, X(KXWriteFile)(f.h, 0x0200, c.offset, data, c.len)) << c.what;
    len = c.len;
    EXPECT_EQ(kBad, X(KXReadFile)(f.h, 0x0200, c.offset, out, &len)) << c.what;
  }
  // A zero length is refused for both writing and reading.
  EXPECT_EQ(kBad, X(KXWriteFile)(f.h, 0x0200, 0, data, 0));
  len = 0;
  EXPECT_EQ(kBad, X(KXReadFile)(f.h, 0x0200, 0, out, &len));
}

// The index has room for 50 files; the 51st is refused before anything is created on the key.
TEST(KxFile, AFullIndexRefusesBeforeTheFileIsMade) {
  Formatted f;
  for (uint32_t id = 1; id <= 50; ++id) {
    const FileInfo info = Info(id, 0, 0, 0, 1);
    ASSERT_EQ(0u, X(KXCreateFile)(f.h, &info)) << id;
  }
  const FileInfo info = Info(51, 0, 0, 0, 1);
  EXPECT_EQ(0x88000066u, X(KXCreateFile)(f.h, &info));
  EXPECT_FALSE(f.has({0x6F11, 51})) << "an unlisted file was left on the key";
  // A freed entry takes the next file.
  EXPECT_EQ(0u, X(KXDeleteFile)(f.h, 7));
  EXPECT_EQ(0u, X(KXCreateFile)(f.h, &info));
}

TEST(KxFile, DeleteRightsFollowTheKeysSafeState) {
  // Safe states the key reports: 1 nothing verified, 3 user PIN, 15 SO PIN.
  struct Case {
    uint32_t right;
    uint16_t state;
    uint32_t rc;
  } cases[] = {
      {ZV_NEEDNT_PIN, 1, 0},      {ZV_USER_PIN, 1, 0x801069F1}, {ZV_USER_PIN, 3, 0},
      {ZV_USER_PIN, 15, 0},       {ZV_SO_PIN, 1, 0x801069F1},   {ZV_SO_PIN, 3, 0x801069F1},
      {ZV_SO_PIN, 15, 0},
  };
  // One key serves every case, so each case must leave id 0x0300 free for the next.
  Formatted f;
  for (const Case& c : cases) {
    const FileInfo info = Info(0x0300, c.right, ZV_NEEDNT_PIN, ZV_NEEDNT_PIN, 4);
    ASSERT_EQ(0u, X(KXCreateFile)(f.h, &info));
    f.key.card().update([&](simcard::CardState& st) { st.safeState = c.state; });
    EXPECT_EQ(c.rc, X(KXDeleteFile)(f.h, 0x0300)) << c.right << " in state " << c.state;
    uint32_t right = 0;
    EXPECT_EQ(c.rc == 0, !f.has({0x6F11, 0x0300}));
    // After a successful delete the file is gone from the index as well; after a refusal it is
    // still listed.
    EXPECT_EQ(c.rc == 0 ? 0x88000037u : 0u, X(KXGetFileRight)(f.h, 0x0300, KX_DELETE_RIGHT, &right));
    if (c.rc != 0) {
      // Safe state 15 satisfies every delete right, so the leftover file can be removed before the
      // next case.
      f.key.card().update([&](simcard::CardState& st) { st.safeState = 15; });
      ASSERT_EQ(0u, X(KXDeleteFile)(f.h, 0x0300));
    }
  }
  // Deleting an id that was never created gives the same not-found status as the right lookup.
  EXPECT_EQ(0x88000037u, X(KXDeleteFile)(f.h, 0x0301));
}

}  // namespace
