// Seals on a software key: the directory, one file per seal, the seal ids by
// version, the description line, and the roll-back when the key fails a
// step. Seals are made at test time with the seal codec's encoder.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "Midvale.h"
#include "Sealdex.h"
#include "midvale_fixture.h"
#include "midvale_keys.h"
#include "midvale_samples.h"
#include "oracle.h"
#include "skf.h"

namespace {

using namespace midtest;

constexpr uint32_t kErrSealFull = 0x2F000073;
constexpr uint32_t kErrGetSeal = 0x2F000071;
constexpr uint32_t kErrBufferTooSmall = 0x2F0000E2;
constexpr uint32_t kErrInvalidInput = 0x2F0000E5;
constexpr uint32_t kErrSealDecode = 0x30000013;
constexpr uint32_t kSarFail = 0x0A000001;
constexpr char kPin[] = "123456";
const Bytes kSha256Rsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};

std::string sm3Id(const Bytes& der) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sm3(), nullptr);
  return zvencode::hex(md, 16).substr(0, 31);
}

class Seals : public Midvale {
 protected:
  void SetUp() override {
    addKey("K1");
    ASSERT_EQ(ZVCtrl_GetUserKeyNum(), 1u);
  }
  uint32_t write(const char* name, const Bytes& der, int version = 4, const char* pin = kPin) {
    return ZVCtrl_WriteSeal("K1", name, version, b64(der).c_str(), pin, &retry_);
  }
  static std::string list() {
    char out[2048] = {};
    uint32_t len = sizeof out;
    uint32_t rv = ZVCtrl_GetSealList("K1", out, &len);
    return rv == 0 ? std::string(out) : "rv " + std::to_string(rv);
  }
  static std::string describe(const char* name) {
    char out[4096] = {};
    uint32_t len = sizeof out;
    uint32_t rv = ZVCtrl_GetSeal("K1", name, out, &len);
    return rv == 0 ? std::string(out, len) : "rv " + std::to_string(rv);
  }
  static std::string files() {
    char out[ZVCTRL_FILE_LIST_SIZE] = {};
    return ZVCtrl_EnumFiles("K1", out) == 0 ? std::string(out) : "?";
  }
  static Bytes readFile(const char* name) {
    Bytes out(40000);
    uint32_t len = static_cast<uint32_t>(out.size());
    if (ZVCtrl_ReadFile("K1", name, out.data(), &len) != 0) return {};
    out.resize(len);
    return out;
  }
  static std::string field(const Bytes& dir, size_t record, size_t offset, size_t size) {
    const char* p = reinterpret_cast<const char*>(dir.data() + record * 200 + offset);
    return std::string(p, strnlen(p, size));
  }
  uint32_t retry_ = 99;
};

TEST_F(Seals, FirstSealCreatesTheDirectoryAndIsDescribed) {
  EXPECT_EQ(list(), "rv " + std::to_string(SAR_FILE_NOT_EXIST));
  Bytes der = makeSeal({});
  ASSERT_EQ(write("Alpha", der), 0u);

  FILEATTRIBUTE attr{};
  ASSERT_EQ(ZVCtrl_GetFileInfo("K1", "SEAL_MANAGE_FILE", &attr), 0u);
  EXPECT_EQ(attr.ReadRights, 0xFFu);
  EXPECT_EQ(attr.WriteRights, 0x10u);
  Bytes dir = readFile("SEAL_MANAGE_FILE");
  ASSERT_EQ(dir.size(), 2048u);
  std::string id = sm3Id(der);
  EXPECT_EQ(id.size(), 31u);
  EXPECT_EQ(field(dir, 0, 0, 40), id);
  EXPECT_EQ(field(dir, 0, 40, 160), "Alpha");
  for (size_t i = 200; i < dir.size(); ++i) ASSERT_EQ(dir[i], 0) << "byte " << i;

  ASSERT_EQ(ZVCtrl_GetFileInfo("K1", id.c_str(), &attr), 0u);
  EXPECT_EQ(attr.FileSize, der.size());
  EXPECT_EQ(attr.WriteRights, 0x10u);
  EXPECT_EQ(readFile(id.c_str()), der);

  EXPECT_EQ(describe("Alpha"),
            "4,1,VZ,2,1,1,Seal A,6,Holder,6,2024-01-31,10,2034-12-31,10,2024-01-01,10,Signer,6,"
            "1.2.156.10197.1.501,19,32,16,iVBORw==,.png");

  // The description's length without its NUL; a short buffer is refused whole.
  char out[512];
  std::memset(out, '#', sizeof out);
  uint32_t len = 0;
  EXPECT_EQ(ZVCtrl_GetSeal("K1", "Alpha", nullptr, &len), 0u);
  const uint32_t full = len;
  len = full - 1;
  EXPECT_EQ(ZVCtrl_GetSeal("K1", "Alpha", out, &len), kErrBufferTooSmall);
  EXPECT_EQ(len, full);
  EXPECT_EQ(out[0], '#');
  len = full;
  EXPECT_EQ(ZVCtrl_GetSeal("K1", "Alpha", out, &len), 0u);
  EXPECT_EQ(len, full - 1);
}

TEST_F(Seals, NamesMatchWholeAndDuplicatesAreRefused) {
  Bytes alpha = makeSeal({}), al = makeSeal({.name = "Seal B", .type = 2});
  ASSERT_EQ(write("Alpha", alpha), 0u);
  EXPECT_EQ(write("Beta", alpha), static_cast<uint32_t>(SAR_FILE_ALREADY_EXIST)) << "same DER, same file";
  EXPECT_EQ(write("Al", al), 0u) << "a prefix of a stored name is another name";
  EXPECT_EQ(write("Alpha", al), static_cast<uint32_t>(SAR_FILE_ALREADY_EXIST));
  // A seal of its own (a new id, so no seal file stands in the way) under a
  // stored name: the name alone refuses it, and nothing is written.
  const std::string filesBefore = files();
  const Bytes dirBefore = readFile("SEAL_MANAGE_FILE");
  EXPECT_EQ(write("Alpha", makeSeal({.name = "Seal C"})), static_cast<uint32_t>(SAR_FILE_ALREADY_EXIST));
  EXPECT_EQ(files(), filesBefore);
  EXPECT_EQ(readFile("SEAL_MANAGE_FILE"), dirBefore);
  EXPECT_EQ(write("", al), kErrInvalidInput);
  EXPECT_EQ(write(std::string(160, 'n').c_str(), al), kErrInvalidInput);
  EXPECT_EQ(list(), "Alpha,Al");
  char names[64] = {};
  uint32_t namesLen = sizeof names;
  EXPECT_EQ(ZVCtrl_GetSealList(nullptr, names, &namesLen), 0u) << "a null device is the first key";
  EXPECT_STREQ(names, "Alpha,Al");
  EXPECT_EQ(describe("Al").substr(0, 21), "4,1,VZ,2,2,1,Seal B,6");
  EXPECT_EQ(describe("A"), "rv " + std::to_string(SAR_FILE_NOT_EXIST));
  EXPECT_EQ(describe(""), "rv " + std::to_string(kErrInvalidInput));

  // Delete by the exact name; a wrong PIN changes nothing.
  Bytes before = readFile("SEAL_MANAGE_FILE");
  EXPECT_EQ(ZVCtrl_DeleteSeal("K1", "Al", "000000", &retry_), static_cast<uint32_t>(SAR_PIN_INCORRECT));
  EXPECT_EQ(retry_, 5u);
  EXPECT_EQ(readFile("SEAL_MANAGE_FILE"), before);
  EXPECT_EQ(ZVCtrl_DeleteSeal("K1", "A", kPin, &retry_), static_cast<uint32_t>(SAR_FILE_NOT_EXIST));
  EXPECT_EQ(ZVCtrl_DeleteSeal("K1", "Al", kPin, &retry_), 0u);
  EXPECT_EQ(list(), "Alpha");
  EXPECT_EQ(files(), "SEAL_MANAGE_FILE;" + sm3Id(alpha));
}

TEST_F(Seals, IdsByVersion) {
  std::string longId(40, 'L');
  ASSERT_EQ(write("v2", makeSeal({.esID = longId}), 2), 0u);
  EXPECT_EQ(field(readFile("SEAL_MANAGE_FILE"), 0, 0, 40), longId.substr(0, 31));
  EXPECT_EQ(readFile(longId.substr(0, 31).c_str()).empty(), false);

  // Version 3 is refused after the PIN was checked (a wrong one answers first).
  Bytes der = makeSeal({.esID = "E3"});
  EXPECT_EQ(write("v3", der, 3, "000000"), static_cast<uint32_t>(SAR_PIN_INCORRECT));
  EXPECT_EQ(write("v3", der, 3), 87u);
  EXPECT_EQ(write("v2bad", {0x30, 0x03, 0x02, 0x01, 0x01}, 2), kErrSealDecode);
  EXPECT_EQ(ZVCtrl_WriteSeal("K1", "txt", 4, "@@@@", kPin, &retry_), 0xFFFFFFFFu);
  std::string huge((32768 + 2) / 3 * 4 + 4096, 'A');
  EXPECT_EQ(ZVCtrl_WriteSeal("K1", "huge", 4, huge.c_str(), kPin, &retry_), kErrInvalidInput);
  Bytes big(32769, 0x30);
  EXPECT_EQ(write("big", big), kErrInvalidInput);
  EXPECT_EQ(list(), "v2");
}

TEST_F(Seals, TableOfTenAndListOutput) {
  std::vector<Bytes> ders;
  for (int i = 0; i < 10; ++i) {
    ders.push_back(makeSeal({.esID = "E" + std::to_string(i)}));
    ASSERT_EQ(write(std::string(1, static_cast<char>('A' + i)).c_str(), ders.back()), 0u) << i;
  }
  std::string filesBefore = files();
  EXPECT_EQ(write("K", makeSeal({.esID = "E10"})), kErrSealFull);
  EXPECT_EQ(files(), filesBefore) << "a full table writes no seal file";

  for (const char* n : {"B", "C", "D", "F", "G", "H", "I"}) ASSERT_EQ(ZVCtrl_DeleteSeal("K1", n, kPin, &retry_), 0u);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(readFile("SEAL_MANAGE_FILE")[i * 200] != 0, i == 0 || i == 4 || i == 9);
  // A, E and J are in records 0, 4 and 9.
  char out[16];
  std::memset(out, '#', sizeof out);
  uint32_t len = 0;
  EXPECT_EQ(ZVCtrl_GetSealList("K1", nullptr, &len), 0u);
  EXPECT_EQ(len, 6u);
  len = 5;
  EXPECT_EQ(ZVCtrl_GetSealList("K1", out, &len), kErrBufferTooSmall);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(out[0], '#');
  len = sizeof out;
  EXPECT_EQ(ZVCtrl_GetSealList("K1", out, &len), 0u);
  EXPECT_EQ(len, 6u);
  EXPECT_STREQ(out, "A,E,J");
}

TEST_F(Seals, FailedStepsRollBack) {
  Bytes der = makeSeal({});
  std::string id = sm3Id(der);
  // The directory's write of the intent fails, then the seal file's, then
  // the directory's with the record: the file goes again, and the intent.
  for (const char* fault : {"SKF_WriteFile:1:0x0A000001", "SKF_WriteFile:2:0x0A000001", "SKF_WriteFile:3:0x0A000001"}) {
    setFault(fault);
    EXPECT_EQ(write("Alpha", der), kSarFail) << fault;
    setFault(nullptr);
    EXPECT_EQ(files(), "SEAL_MANAGE_FILE") << fault;
    EXPECT_EQ(list(), "") << fault;
    EXPECT_EQ(readFile("SEAL_MANAGE_FILE"), Bytes(2048, 0)) << fault;
  }
  ASSERT_EQ(write("Alpha", der), 0u) << "the id is not blocked";

  // A seal file no record lists (a write or delete cut short) is taken back;
  // one that a record lists still refuses the same seal under another name.
  ASSERT_EQ(ZVCtrl_DeleteSeal("K1", "Alpha", kPin, &retry_), 0u);
  ASSERT_EQ(ZVCtrl_CreateFile("K1", kPin, id.c_str(), 7, &retry_), 0u);
  ASSERT_EQ(write("Alpha", der), 0u);
  EXPECT_EQ(list(), "Alpha");
  EXPECT_EQ(readFile(id.c_str()), der);
  EXPECT_EQ(write("Beta", der), static_cast<uint32_t>(SAR_FILE_ALREADY_EXIST));
  EXPECT_EQ(readFile(id.c_str()), der);

  // The seal file's deletion fails: its record comes back, without the
  // delete's intent.
  auto intent = [&] {
    const Bytes dir = readFile("SEAL_MANAGE_FILE");
    return dir.size() == 2048 ? Bytes(dir.begin() + 2000, dir.end()) : Bytes();
  };
  setFault("SKF_DeleteFile:1:0x0A000001");
  EXPECT_EQ(ZVCtrl_DeleteSeal("K1", "Alpha", kPin, &retry_), kSarFail);
  setFault(nullptr);
  EXPECT_EQ(list(), "Alpha");
  EXPECT_EQ(intent(), Bytes(48, 0));
  // The seal file is gone already: the record is cleared all the same.
  ASSERT_EQ(ZVCtrl_DeleteFile("K1", kPin, id.c_str(), &retry_), 0u);
  EXPECT_EQ(ZVCtrl_DeleteSeal("K1", "Alpha", kPin, &retry_), static_cast<uint32_t>(SAR_FILE_NOT_EXIST));
  EXPECT_EQ(list(), "");
  EXPECT_EQ(intent(), Bytes(48, 0));
}

// What a write or delete cut short leaves on the key (its intent in the
// directory's last 48 bytes, perhaps its seal file, no record), made here by
// hand.
TEST_F(Seals, ACutShortWriteIsDeletedByItsName) {
  const Bytes stored = makeSeal({.esID = "E-STORED"}), cut = makeSeal({.esID = "E-CUT"});
  auto sm3Head = [](const std::string& text) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sm3(), nullptr);
    return Bytes(md, md + 16);
  };
  auto plant = [&](const std::string& id, const std::string& name, bool withFile) {
    Bytes dir = readFile("SEAL_MANAGE_FILE");
    std::fill(dir.begin() + 2000, dir.end(), 0);
    std::copy(id.begin(), id.end(), dir.begin() + 2000);
    const Bytes digest = sm3Head(name);
    std::copy(digest.begin(), digest.end(), dir.begin() + 2032);
    ASSERT_EQ(ZVCtrl_WriteFile("K1", kPin, "SEAL_MANAGE_FILE", dir.data(), 2048, &retry_), 0u);
    if (withFile) {
      ASSERT_EQ(ZVCtrl_CreateFile("K1", kPin, id.c_str(), static_cast<uint32_t>(cut.size()), &retry_), 0u);
      ASSERT_EQ(ZVCtrl_WriteFile("K1", kPin, id.c_str(), cut.data(), static_cast<uint32_t>(cut.size()), &retry_), 0u);
    }
  };
  ASSERT_EQ(write("Stored", stored), 0u);
  const std::string storedId = sm3Id(stored), cutId = sm3Id(cut);
  const Bytes clean = readFile("SEAL_MANAGE_FILE");
  const std::string storedOnly = "SEAL_MANAGE_FILE;" + storedId;

  struct Case {
    const char* what;
    std::string id, intentName;  // the intent
    bool withFile;
    const char* deleteName;
    uint32_t rv;
    bool cleared;  // the intent and its file are gone
  } cases[] = {
      {"file written, no record", cutId, "Cut", true, "Cut", 0u, true},
      {"killed before the file", cutId, "Cut", false, "Cut", static_cast<uint32_t>(SAR_FILE_NOT_EXIST), true},
      {"another name", cutId, "Cut", true, "Other", static_cast<uint32_t>(SAR_FILE_NOT_EXIST), false},
      {"a prefix of the name", cutId, "Cut", true, "Cu", static_cast<uint32_t>(SAR_FILE_NOT_EXIST), false},
      {"an id a record lists", storedId, "Cut", false, "Cut", static_cast<uint32_t>(SAR_FILE_NOT_EXIST), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plant(c.id, c.intentName, c.withFile);
    const Bytes planted = readFile("SEAL_MANAGE_FILE");
    EXPECT_EQ(list(), "Stored");
    EXPECT_EQ(ZVCtrl_DeleteSeal("K1", c.deleteName, "000000", &retry_), static_cast<uint32_t>(SAR_PIN_INCORRECT));
    EXPECT_EQ(readFile("SEAL_MANAGE_FILE"), planted) << "a wrong PIN removes nothing";
    EXPECT_EQ(ZVCtrl_DeleteSeal("K1", c.deleteName, kPin, &retry_), c.rv);
    if (c.cleared) {
      EXPECT_EQ(files(), storedOnly);
      EXPECT_EQ(readFile("SEAL_MANAGE_FILE"), clean);
    } else {
      EXPECT_EQ(readFile("SEAL_MANAGE_FILE"), planted);
      EXPECT_EQ(files(), c.withFile ? storedOnly + ";" + c.id : storedOnly);
    }
    EXPECT_EQ(readFile(storedId.c_str()), stored) << "the stored seal is untouched";
    ASSERT_EQ(ZVCtrl_WriteFile("K1", kPin, "SEAL_MANAGE_FILE", clean.data(), 2048, &retry_), 0u);
    if (c.withFile && !c.cleared) {
      ASSERT_EQ(ZVCtrl_DeleteFile("K1", kPin, c.id.c_str(), &retry_), 0u);
    }
  }

  // A later write of any seal takes the file of a write cut short away first.
  plant(cutId, "Cut", true);
  const Bytes next = makeSeal({.esID = "E-NEXT"});
  ASSERT_EQ(write("Next", next), 0u);
  EXPECT_EQ(files(), storedOnly + ";" + sm3Id(next));
  EXPECT_EQ(list(), "Stored,Next");
  const Bytes after = readFile("SEAL_MANAGE_FILE");
  EXPECT_EQ(Bytes(after.begin() + 2000, after.end()), Bytes(48, 0));
  // The same seal is written and deleted again under its name.
  ASSERT_EQ(write("Cut", cut), 0u);
  EXPECT_EQ(ZVCtrl_DeleteSeal("K1", "Cut", kPin, &retry_), 0u);
  EXPECT_EQ(list(), "Stored,Next");
}

TEST_F(Seals, DescriptionFields) {
  struct Case {
    SealSample sample;
    const char* part;  // expected within the line
  } cases[] = {
      {{.validStart = "20240131120000"}, ",20240131120000,14,"},
      {{.validEnd = "991231235959z"}, ",2099-12-31,10,"},
      {{.sigAlg = kSha256Rsa}, ",Signer,6,Not sm2,7,32,16,"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "S" + std::to_string(n++);
    SealSample sample = c.sample;
    sample.esID = name;
    ASSERT_EQ(write(name.c_str(), makeSeal(sample)), 0u) << name;
    EXPECT_NE(describe(name.c_str()).find(c.part), std::string::npos) << describe(name.c_str());
  }
  ASSERT_EQ(write("nocert", makeSeal({.esID = "NC", .withCert = false})), 0u);
  EXPECT_EQ(describe("nocert"), "rv " + std::to_string(kErrGetSeal));
}

}  // namespace
