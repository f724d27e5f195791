// The simulated key on its own: ATR, GET DATA, file system answers, T=0,
// faults, the APDU log and the state shared through its file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "simcard/apdu.h"
#include "simcard/card.h"
#include "simcard/hex.h"
#include "zvtest/child.h"

namespace fs = std::filesystem;
using simcard::CardState;
using simcard::Fault;
using simcard::SimCard;

namespace {

std::vector<uint8_t> Hex(const std::string& s) { return simcard::FromHex(s); }
std::string ToHex(const std::vector<uint8_t>& v) { return simcard::ToHex(v, " "); }

// Sends cmd; returns the whole answer in hex.
std::string Tx(SimCard& card, const std::string& cmd) { return ToHex(card.transmit(Hex(cmd))); }
// Status word of the answer only.
std::string Sw(SimCard& card, const std::string& cmd) {
  std::string a = Tx(card, cmd);
  // The last 5 characters of the hex text are the status word, as in "90 00".
  return a.substr(a.size() - 5);
}

// MF, DF 6F04 and EF 0100 of 300 bytes holding 00 01 02 ...
void Populate(SimCard& card) {
  ASSERT_EQ("90 00", Sw(card, "80 E0 00 00 10 3F 00 38 00 0F 0F 56 6F 72 73 61 6E 00 00 00 00"));
  ASSERT_EQ("90 00", Sw(card, "80 E0 00 00 0D 6F 04 38 00 0F 0F 56 6F 72 44 46 6F 04"));
  // EF 0100 with size 01 2C, that is 300 bytes.
  ASSERT_EQ("90 00", Sw(card, "80 E0 00 00 08 01 00 00 00 0F 0F 01 2C"));
  // Extended Lc 00 01 2C carries all 300 bytes in one UPDATE BINARY.
  std::vector<uint8_t> up = Hex("00 D6 00 00 00 01 2C");
  for (int i = 0; i < 300; ++i) up.push_back(static_cast<uint8_t>(i));
  ASSERT_EQ("90 00", ToHex(card.transmit(up)));
}

// ParseApdu returns true for anything of at least 4 bytes and marks bad lengths as not well
// formed; a short Le of 00 means 256, an extended Le of 00 00 means 65536.
TEST(SimCardApdu, ParsesShortAndExtendedForms) {
  struct Case {
    const char* apdu;
    bool wellFormed;
    size_t lc;
    bool hasLe;
    uint32_t le;
  } cases[] = {
      {"00 A4 00 00", true, 0, false, 0},
      {"00 B0 00 00 00", true, 0, true, 256},
      {"00 A4 00 00 02 3F 00", true, 2, false, 0},
      {"00 A4 00 00 02 3F 00 10", true, 2, true, 16},
      {"00 B0 00 00 00 01 00", true, 0, true, 256},
      {"00 B0 00 00 00 00 00", true, 0, true, 65536},
      {"00 D6 00 00 00 00 02 AA BB", true, 2, false, 0},
      {"00 D6 00 00 00 00 02 AA BB 00 05", true, 2, true, 5},
      {"00 A4 00 00 03 3F 00", false, 0, false, 0},
      {"00 B0 00 00 00 01", false, 0, false, 0},
      {"00 B2 00 00 00 00 10 01", false, 0, false, 0},
  };
  for (const auto& c : cases) {
    simcard::Apdu a;
    auto bytes = Hex(c.apdu);
    ASSERT_TRUE(simcard::ParseApdu(bytes.data(), bytes.size(), &a)) << c.apdu;
    EXPECT_EQ(c.wellFormed, a.wellFormed) << c.apdu;
    // The fields of a malformed command are not checked.
    if (!c.wellFormed) continue;
    EXPECT_EQ(c.lc, a.data.size()) << c.apdu;
    EXPECT_EQ(c.hasLe, a.hasLe) << c.apdu;
    EXPECT_EQ(c.le, a.le) << c.apdu;
  }
  simcard::Apdu a;
  // Three bytes are too few for a header, so the parse itself fails.
  EXPECT_FALSE(simcard::ParseApdu(Hex("00 A4 00").data(), 3, &a));
}

TEST(SimCardAtr, HistoricalBytesCarryVersionAndSerial) {
  SimCard card;
  card.update([](CardState& s) {
    s.serial = {1, 2, 3, 4, 5, 6, 7, 8};
    s.cosVersion = 0x42;
  });
  auto atr = card.atr();
  // With T=1 the ATR is 23 bytes: 9 leading bytes, 5 more, the 8 serial bytes and a check byte.
  ASSERT_EQ(23u, atr.size());
  EXPECT_EQ("3B 9F 95 81 31 FE 9F 80 42", ToHex({atr.begin(), atr.begin() + 9}));
  // T=1: the serial ends one byte before the check byte, which XORs to zero.
  EXPECT_EQ("01 02 03 04 05 06 07 08", ToHex({atr.end() - 9, atr.end() - 1}));
  uint8_t x = 0;
  // XOR over every byte after the first must give 0 when the check byte is right.
  for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
  EXPECT_EQ(0, x);
  card.update([](CardState& s) { s.t0 = true; });
  atr = card.atr();
  // With T=0 there is no check byte: 5 leading bytes, 5 more and the serial at the very end make
  // 18.
  ASSERT_EQ(18u, atr.size());
  EXPECT_EQ("3B 1F 95 80 42", ToHex({atr.begin(), atr.begin() + 5}));
  EXPECT_EQ("01 02 03 04 05 06 07 08", ToHex({atr.end() - 8, atr.end()}));
}

TEST(SimCardData, GetDataTags) {
  SimCard card;
  EXPECT_EQ("00 40 90 00", Tx(card, "80 CA 00 0D 02"));
  EXPECT_EQ("04 00 90 00", Tx(card, "80 CA 00 0B 02"));
  EXPECT_EQ("01 90 00", Tx(card, "80 CA 00 17 01"));
  EXPECT_EQ("00 00 90 00", Tx(card, "80 CA 00 03 02"));
  // A two-byte answer saturates at FF FF; asking four bytes shows the real value, 00 01 00 00.
  EXPECT_EQ("FF FF 90 00", Tx(card, "80 CA 00 02 02"));  // more than 64 KiB less nothing used
  EXPECT_EQ("00 01 00 00 90 00", Tx(card, "80 CA 00 02 04"));
  // 6C 02: one byte was asked for, and the item is two bytes long.
  EXPECT_EQ("6C 02", Tx(card, "80 CA 00 0B 01"));
  EXPECT_EQ("6A 88", Tx(card, "80 CA 00 55 02"));
  // The same GET DATA with CLA 00 is refused with 6E 00.
  EXPECT_EQ("6E 00", Tx(card, "00 CA 00 0B 02"));
  EXPECT_EQ("6D 00", Tx(card, "80 7E 00 00"));  // an INS no family knows
  EXPECT_EQ("67 00", Tx(card, "00 A4 00"));
}

TEST(SimCardFiles, SelectCreateDeleteAndRights) {
  SimCard card;
  // No MF has been created yet.
  EXPECT_EQ("6A 81", Sw(card, "00 A4 00 00 02 3F 00"));
  Populate(card);
  EXPECT_EQ("6A 80", Sw(card, "80 E0 00 00 08 01 00 00 00 0F 0F 00 10"));  // exists
  EXPECT_EQ("6A 84", Sw(card, "80 E0 00 00 08 01 01 00 00 0F 0F FF FF"));  // no room
  // The FCI carries the size after 9F 0C and four bytes.
  EXPECT_EQ("6F 0B 9F 0C 08 01 00 00 01 2C 0F 0F 00 90 00", Tx(card, "00 A4 02 00 02 01 00"));
  EXPECT_EQ("6A 82", Sw(card, "00 A4 02 00 02 01 01"));
  EXPECT_EQ("90 00", Sw(card, "00 A4 00 00 02 3F 00"));
  // Selecting the MF leaves DF 6F04, so EF 0100 is no longer found.
  EXPECT_EQ("6A 82", Sw(card, "00 A4 02 00 02 01 00"));  // the EF lies in DF 6F04
  // Selection by the name bytes given when DF 6F04 was created in Populate.
  EXPECT_EQ("90 00", Sw(card, "00 A4 04 00 07 56 6F 72 44 46 6F 04"));
  EXPECT_EQ("90 00", Sw(card, "00 A4 02 00 02 01 00"));
  EXPECT_EQ("90 00", Sw(card, "00 E4 02 00 02 01 00"));
  // Deleting twice: the second attempt finds no file.
  EXPECT_EQ("6A 82", Sw(card, "00 E4 02 00 02 01 00"));
  EXPECT_EQ("69 86", Sw(card, "00 B0 00 00 04"));  // no EF selected

  // After activation the rights count: read needs the user PIN here.
  EXPECT_EQ("90 00", Sw(card, "00 A4 00 00 02 3F 00"));
  EXPECT_EQ("90 00", Sw(card, "00 44 00 00 00"));
  // EF 0200 with read right 1F: before activation the rights were not enforced, after it reading
  // needs level 1F while writing is still allowed.
  EXPECT_EQ("90 00", Sw(card, "80 E0 00 00 08 02 00 00 00 1F 0F 00 10"));
  EXPECT_EQ("69 82", Sw(card, "00 B0 00 00 04"));
  EXPECT_EQ("90 00", Sw(card, "00 D6 00 00 02 AA BB"));
  card.update([](CardState& s) { s.level = 0x1F; });
  // The EF is 16 bytes of zeros apart from the two bytes just written.
  EXPECT_EQ("AA BB 00 00 90 00", Tx(card, "00 B0 00 00 04"));

  // Deleting a DF that is absent answers 6A 81, unlike the 6A 82 of an absent EF.
  EXPECT_EQ("6A 81", Sw(card, "00 E4 00 00 02 6F 05"));
  EXPECT_EQ("90 00", Sw(card, "00 E4 00 00 02 6F 04"));
  EXPECT_EQ("6A 82", Sw(card, "00 A4 00 00 02 6F 04"));
  // A DELETE with no file id removes the MF, after which selecting it fails as at the start.
  EXPECT_EQ("90 00", Sw(card, "00 E4 00 00 00"));
  EXPECT_EQ("6A 81", Sw(card, "00 A4 00 00 02 3F 00"));
}

TEST(SimCardFiles, BinaryReadsAtTheEndOfTheFile) {
  SimCard card;
  Populate(card);
  // Offset 01 00 is 256; 300 − 256 leaves 44 = 0x2C bytes, so an extended Le of 0x40 is answered
  // 6C 2C.
  EXPECT_EQ("6C 2C", Tx(card, "00 B0 01 00 00 00 40"));  // 44 bytes left
  // EF 0100 holds each byte's offset, so bytes FE and FF read back as their own positions.
  EXPECT_EQ("FE FF 90 00", Tx(card, "00 B0 00 FE 02"));
  // Offset 01 2C is 300, the first byte past the end.
  EXPECT_EQ("6B 00", Tx(card, "00 B0 01 2C 01"));
  EXPECT_EQ("62 82", Sw(card, "00 B0 00 00 00 01 2D"));  // more than 255 left
  // Two bytes at 299 would run past the 300-byte file.
  EXPECT_EQ("67 00", Sw(card, "00 D6 01 2B 02 01 02"));
  // READ RECORD: offset, two-byte length and record number; 0 bytes at the end.
  EXPECT_EQ("2A 2B 90 00", Tx(card, "00 B2 01 2A 00 00 10 01"));
  EXPECT_EQ("90 00", Tx(card, "00 B2 01 2C 00 00 10 01"));
  // The short form without offset and two-byte length is refused.
  EXPECT_EQ("67 00", Tx(card, "00 B2 00 00 10"));
}

TEST(SimCardT0, AnswersWaitForGetResponse) {
  SimCard card;
  Populate(card);
  card.update([](CardState& s) { s.t0 = true; });
  // The 13-byte FCI (6F 0B plus 11 bytes) waits: 61 0D.
  EXPECT_EQ("61 0D", Tx(card, "00 A4 02 00 02 01 00"));
  // Asking for more than waits gives 6C with the waiting count.
  EXPECT_EQ("6C 0D", Tx(card, "00 C0 00 00 20"));
  // Taking 6 of 13 bytes leaves 7, announced as 61 07.
  EXPECT_EQ("6F 0B 9F 0C 08 01 61 07", Tx(card, "00 C0 00 00 06"));
  EXPECT_EQ("00 00 01 2C 0F 0F 00 90 00", Tx(card, "00 C0 00 00 07"));
  EXPECT_EQ("69 85", Tx(card, "00 C0 00 00 01"));
  // Reads answer at once; another command drops a waiting answer.
  EXPECT_EQ("00 01 90 00", Tx(card, "00 B0 00 00 02"));
  EXPECT_EQ("61 0D", Tx(card, "00 A4 02 00 02 01 00"));
  // The read answers at once and discards the FCI still waiting, so the GET RESPONSE that follows
  // finds nothing.
  EXPECT_EQ("00 90 00", Tx(card, "00 B0 00 00 01"));
  EXPECT_EQ("69 85", Tx(card, "00 C0 00 00 0D"));
}

TEST(SimCardFaults, ForcedWordsAndAnswerShapes) {
  SimCard card;
  Populate(card);
  // 90 01 twice, then the real answer.
  card.addFault(Fault{-1, 0xB0, 0, 2, 0x9001});
  EXPECT_EQ("90 01", Tx(card, "00 B0 00 00 02"));
  EXPECT_EQ("90 01", Tx(card, "00 B0 00 00 02"));
  EXPECT_EQ("00 01 90 00", Tx(card, "00 B0 00 00 02"));
  card.clearFaults();
  // Failure after two chunks: the third UPDATE is refused and changes nothing.
  card.addFault(Fault{-1, 0xD6, 2, 1, 0x6581});
  EXPECT_EQ("90 00", Sw(card, "00 D6 00 00 01 AA"));
  EXPECT_EQ("90 00", Sw(card, "00 D6 00 01 01 BB"));
  EXPECT_EQ("65 81", Sw(card, "00 D6 00 02 01 CC"));
  EXPECT_EQ("90 00", Sw(card, "00 D6 00 03 01 DD"));
  // The refused third UPDATE left byte 2 as Populate wrote it, 02.
  EXPECT_EQ("AA BB 02 DD 90 00", Tx(card, "00 B0 00 00 04"));
  card.clearFaults();
  // Short, empty and long answers.
  Fault shortA{-1, 0xB0, 0, 1};
  shortA.shape = Fault::Short;
  shortA.shapeLen = 1;
  Fault empty = shortA;
  empty.shape = Fault::Empty;
  Fault longA = shortA;
  longA.shape = Fault::Long;
  longA.shapeLen = 2;
  // Each one-command fault is used by the next matching read in the order added: short drops one
  // data byte, empty keeps only the status word, long appends two EE bytes, and the fourth read is
  // normal.
  for (const Fault& f : {shortA, empty, longA}) card.addFault(f);
  EXPECT_EQ("AA BB 02 90 00", Tx(card, "00 B0 00 00 04"));
  EXPECT_EQ("90 00", Tx(card, "00 B0 00 00 04"));
  EXPECT_EQ("AA BB 02 DD EE EE 90 00", Tx(card, "00 B0 00 00 04"));
  EXPECT_EQ("AA BB 02 DD 90 00", Tx(card, "00 B0 00 00 04"));
}

TEST(SimCardSections, ReadWriteOrNotSupported) {
  SimCard card;
  std::vector<uint8_t> w = Hex("80 85 01 00 40 01 03 41 42 43");
  // Pads the data to 64 bytes, the Lc of 40 in the header.
  w.resize(5 + 64);
  EXPECT_EQ("90 00", ToHex(card.transmit(w)));
  std::string r = Tx(card, "80 85 00 00 40");
  EXPECT_EQ("01 03 41 42 43 00", r.substr(0, 17));
  // 64 data bytes at 3 characters each plus the 5 of "90 00" make 197.
  EXPECT_EQ(64u * 3 + 5, r.size());
  EXPECT_EQ("6A 86", Tx(card, "80 85 00 03 40"));
  card.update([](CardState& s) { s.sections = false; });
  // With sections off the INS is unknown to the card: 6D 00.
  EXPECT_EQ("6D 00", Tx(card, "80 85 00 00 40"));
}

class SimCardFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per process id, so parallel test binaries do not share a state file.
    dir_ = fs::temp_directory_path() / ("simcard-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "card.state").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(SimCardFile, TwoHandlesShareOneKey) {
  SimCard a(path_), b(path_);
  Populate(a);
  // What one writes the other reads, faults set through one apply to the other.
  EXPECT_EQ("00 01 02 90 00", Tx(b, "00 B0 00 00 03"));
  a.addFault(Fault{-1, 0xB0, 0, 1, 0x6F00});
  EXPECT_EQ("6F 00", Tx(b, "00 B0 00 00 03"));
  auto log = a.apduLog();
  // Populate's 4 commands plus b's two reads make 6 entries, so the log is shared through the
  // file.
  ASSERT_EQ(6u, log.size());
  EXPECT_EQ("00 B0 00 00 03", ToHex(log.back().command));
  EXPECT_EQ("6F 00", ToHex(log.back().answer));
  a.clearLog();
  // Clearing through one handle clears the log the other reads.
  EXPECT_TRUE(b.apduLog().empty());
  // The state survives a new handle; a damaged file is refused.
  SimCard c(path_);
  // MF, DF 6F04 and EF 0100.
  EXPECT_EQ(3u, c.snapshot().files.size());
  { std::ofstream(path_, std::ios::trunc) << "junk"; }
  // Opening a damaged state file throws instead of starting empty.
  EXPECT_THROW(SimCard d(path_), std::runtime_error);
}

TEST_F(SimCardFile, TheLogIsOwnerOnlyAndShowsOnlyLengthsOfKeyFiles) {
  // A log of another mode left from before is made owner-only.
  { std::ofstream(path_ + ".apdu") << ""; }
  ASSERT_EQ(0, ::chmod((path_ + ".apdu").c_str(), 0644));
  SimCard card(path_);
  Populate(card);
  // A private-key EF (type 0B) of 16 bytes beside the data EF 0100.
  ASSERT_EQ("90 00", Sw(card, "80 E0 00 00 08 7F 30 0B 00 0F 0F 00 10"));
  ASSERT_EQ("90 00", Sw(card, "00 A4 02 00 02 7F 30"));
  const std::string key = "DE AD BE EF 01 23 45 67 89 AB CD EF 10 32 54 76";
  ASSERT_EQ("90 00", Sw(card, "00 D6 00 00 10 " + key));
  ASSERT_EQ(key + " 90 00", Tx(card, "00 B0 00 00 10"));
  ASSERT_EQ("90 00", Sw(card, "00 A4 02 00 02 01 00"));
  ASSERT_EQ("90 00", Sw(card, "00 D6 00 00 02 C0 DE"));

  struct stat st {};
  ASSERT_EQ(0, ::stat((path_ + ".apdu").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  std::ifstream f(path_ + ".apdu");
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string::npos, text.find("DEADBEEF"));
  EXPECT_EQ(std::string::npos, text.find("DE AD BE EF"));
  EXPECT_NE(std::string::npos, text.find("C0DE"));  // data files are logged in full

  auto log = card.apduLog();
  // Populate's 4 commands, then create, select, update and read of the key EF (entries 4 to 7),
  // the select of EF 0100 and its update make 10.
  ASSERT_EQ(10u, log.size());
  const auto& write = log[6];
  const auto& read = log[7];
  EXPECT_TRUE(write.hidden);
  EXPECT_EQ("00 D6 00 00", ToHex(write.command));
  // 5 header bytes plus the 16 key bytes: only the length is kept, not the data.
  EXPECT_EQ(21u, write.commandLen);
  EXPECT_EQ("90 00", ToHex(write.answer));
  EXPECT_TRUE(read.hidden);
  EXPECT_EQ("00 B0 00 00", ToHex(read.command));
  EXPECT_EQ("90 00", ToHex(read.answer));
  // The 16 key bytes read back are counted but not logged.
  EXPECT_EQ(16u, read.answerLen);
  EXPECT_FALSE(log[9].hidden);
  EXPECT_EQ("00 D6 00 00 02 C0 DE", ToHex(log[9].command));
}

// A loopback listener in place of vpcd, and simcardd run against it.
class Daemon : public SimCardFile {
 protected:
  // Starts simcardd with the extra arguments, asks it for the ATR through
  // the vpcd framing and stops it; the ATR in hex, or what went wrong.
  std::string AtrOfRun(const std::vector<std::string>& extra) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    // sin_port stays 0, so the kernel picks a free port, which getsockname then reads back.
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
      return "no listener";
    const std::string port = std::to_string(ntohs(addr.sin_port));
    std::vector<std::string> args{SIMCARDD, "--state", path_, "--port", port};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(SIMCARDD, argv.data());
      ::_exit(127);
    }
    std::string result = "simcardd did not connect within 10 s";
    pollfd p{lfd, POLLIN, 0};
    if (pid > 0 && ::poll(&p, 1, 10000) == 1) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      // vpcd framing: a two-byte big-endian length (00 01) and then the one-byte request.
      const uint8_t askAtr[3] = {0x00, 0x01, 0x04};
      std::vector<uint8_t> in;
      result = "no ATR within 10 s";
      if (fd >= 0 && ::send(fd, askAtr, sizeof askAtr, MSG_NOSIGNAL) == 3) {
        pollfd q{fd, POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline &&
               (in.size() < 2 || in.size() < 2u + ((in[0] << 8) | in[1]))) {
          if (::poll(&q, 1, 100) != 1) continue;
          uint8_t buf[64];
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.insert(in.end(), buf, buf + n);
        }
        // Only an exact frame counts; extra or missing bytes leave the error text as the result.
        if (in.size() >= 2 && in.size() == 2u + ((in[0] << 8) | in[1]))
          result = ToHex(std::vector<uint8_t>(in.begin() + 2, in.end()));
      }
      if (fd >= 0) ::close(fd);
    }
    ::close(lfd);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      // SIGTERM must end simcardd within 5000 ms with status 0.
      EXPECT_EQ(0, zvtest::reapChild(pid, 5000)) << "simcardd did not stop on SIGTERM";
    }
    return result;
  }
};

TEST_F(Daemon, TheCommandLineChoosesTheProtocolOnEveryStart) {
  const std::string t1 = ToHex(simcard::BuildAtr(CardState{}));
  CardState t0State;
  t0State.t0 = true;
  const std::string t0 = ToHex(simcard::BuildAtr(t0State));
  ASSERT_EQ("3B 9F", t1.substr(0, 5));
  ASSERT_EQ("3B 1F", t0.substr(0, 5));
  // Alternating flags on the same state file shows each start follows its own command line, not
  // the protocol a previous run left.
  EXPECT_EQ(t0, AtrOfRun({"--t0"}));
  EXPECT_EQ(t1, AtrOfRun({}));  // the same state, without --t0
  EXPECT_EQ(t0, AtrOfRun({"--t0"}));
  EXPECT_EQ(t1, AtrOfRun({"--t1"}));
}

TEST(SimCardState, SaveAndLoadRoundTrip) {
  SimCard card;
  Populate(card);
  // A fault is part of the snapshot, so the round trip covers the fault list too.
  card.addFault(Fault{0x00, 0xA4, 3, 0, 0x6A82});
  CardState s = card.snapshot();
  s.families["pin"] = {1, 2, 3};
  CardState back;
  ASSERT_TRUE(back.load(s.save()));
  EXPECT_EQ(s.save(), back.save());
  auto bytes = s.save();
  // Dropping the last byte makes the load fail.
  bytes.pop_back();
  EXPECT_FALSE(back.load(bytes));
}

TEST(SimCardTransmit, TransportSignature) {
  SimCard card;
  Populate(card);
  uint8_t buf[4];
  // len is the buffer size on entry and the data length on return; the status word comes back
  // separately in sw.
  int32_t len = sizeof buf, sw = 0;
  const auto cmd = Hex("00 B0 00 00 04");
  ASSERT_EQ(0u, simcard_transmit(&card, cmd.data(), 5, buf, &len, &sw));
  EXPECT_EQ(4, len);
  EXPECT_EQ(0x9000, sw);
  len = 2;
  // With room for only 2 of the 4 data bytes the call returns this non-zero code.
  EXPECT_EQ(0x10000007u, simcard_transmit(&card, cmd.data(), 5, buf, &len, &sw));
  uint8_t atr[48];
  int32_t atrLen = sizeof atr;
  ASSERT_EQ(0u, simcard_get_atr(&card, atr, &atrLen));
  // The default state is T=1, so the 23-byte ATR.
  EXPECT_EQ(23, atrLen);
}

}  // namespace
