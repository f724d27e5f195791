// The card commands against the simulated key through pcscd: simcardd sits
// in the virtual reader "Vorsan Demlon" of a private pcscd (ctest fixture
// pcscd_simcard); the commands reach it through pcsclite.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "CosAPI/CosBaseFun.h"
#include "fs_flows.h"

namespace {

struct PcscKey {
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  std::string reader;
};

// DMTransmit over SCardTransmit: the answer's data apart from its status word.
uint32_t PcscTransmit(void* hDev, const uint8_t* cmd, int32_t n, uint8_t* ret, int32_t* retLen, int32_t* sw) {
  // PcscTransmit sends the command with the protocol's PCI and treats the last two bytes of the
  // answer as the status word. A 10-byte answer, for example, gives 8 data bytes and a status word
  // built from bytes 8 and 9. When ret is null, only the length and the status word are reported.
  // A failed exchange gives 0x10000026. An answer shorter than two bytes gives 0x1000000C. Data
  // longer than *retLen gives 0x10000007 and leaves the outputs as they were.
  auto* k = static_cast<PcscKey*>(hDev);
  // The buffer is sized for extended lengths, so the 2048-bit RSA answers and the 2 KiB commands
  // fit.
  std::vector<uint8_t> rx(MAX_BUFFER_SIZE_EXTENDED);
  DWORD rxLen = static_cast<DWORD>(rx.size());
  // The protocol is the one recorded at connect or reconnect; any value other than T0 is sent with
  // the T1 PCI.
  const SCARD_IO_REQUEST* pci = k->protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  if (SCardTransmit(k->card, pci, cmd, static_cast<DWORD>(n), nullptr, rx.data(), &rxLen) != SCARD_S_SUCCESS)
    return 0x10000026;
  if (rxLen < 2) return 0x1000000C;
  const size_t data = rxLen - 2;
  if (ret) {
    // *retLen is the caller's capacity on entry and the data length on return.
    if (data > static_cast<size_t>(*retLen)) return 0x10000007;
    std::memcpy(ret, rx.data(), data);
  }
  *retLen = static_cast<int32_t>(data);
  *sw = (rx[data] << 8) | rx[data + 1];
  return 0;
}

// DMGetSerialNum: the chip identity from GET DATA 00 01.
uint32_t PcscSerial(void* hDev, uint8_t* out) {
  // GET DATA with class 80, P2 01 and Le 8; the serial must come back as exactly 8 bytes.
  const uint8_t cmd[5] = {0x80, 0xCA, 0x00, 0x01, 0x08};
  uint8_t ans[16];
  int32_t len = sizeof ans, sw = 0;
  uint32_t rc = PcscTransmit(hDev, cmd, sizeof cmd, ans, &len, &sw);
  if (rc != 0) return rc;
  // The error carries the status word in its low bits: a 6A88 answer gives 0x1F006A88. A 9000
  // answer with the wrong length gives 0x1F009000.
  if (sw != 0x9000 || len != 8) return 0x1F000000 + static_cast<uint32_t>(sw);
  std::memcpy(out, ans, 8);
  return 0;
}

// DMGetATR: the ATR pcscd reports for the card.
uint32_t PcscAtr(void* hDev, uint8_t* out, int32_t* len) {
  // No APDU is sent; the ATR comes from pcscd's card status. *len is the capacity on entry and the
  // ATR length on return, and a short buffer is refused before the copy.
  auto* k = static_cast<PcscKey*>(hDev);
  char name[256];
  DWORD nameLen = sizeof name, state = 0, proto = 0, atrLen = MAX_ATR_SIZE;
  uint8_t atr[MAX_ATR_SIZE];
  if (SCardStatus(k->card, name, &nameLen, &state, &proto, atr, &atrLen) != SCARD_S_SUCCESS) return 0x10000026;
  if (*len < static_cast<int32_t>(atrLen)) return 0x10000007;
  std::memcpy(out, atr, atrLen);
  *len = static_cast<int32_t>(atrLen);
  return 0;
}

// One pcscd context and card connection serve the whole suite through the statics k_ and key_.
// Each test resets the simulated card state and binds the three pcsc callbacks again.
class CosThroughPcscd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SIMCARD_STATE comes from the ctest fixture; opening SimCard on it gives the test the same
    // card state that simcardd serves.
    const char* state = std::getenv("SIMCARD_STATE");
    ASSERT_NE(nullptr, state) << "run through ctest (fixture pcscd_simcard)";
    key_ = new simcard::SimCard(state);
    ASSERT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &k_.ctx));
    // Wait for the reader and for simcardd's card in it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A single 10-second deadline covers both the wait for the reader and the wait for the card.
    while (k_.reader.empty() && std::chrono::steady_clock::now() < until) {
      char names[1024];
      DWORD len = sizeof names;
      // names is a list of strings ended by an empty one. The first entry that begins with the 13
      // characters "Vorsan Demlon" is kept, so a reader whose name has a suffix also matches. When
      // listing fails or finds nothing, the loop sleeps 100 ms and tries again.
      if (SCardListReaders(k_.ctx, nullptr, names, &len) == SCARD_S_SUCCESS)
        for (const char* p = names; *p; p += std::strlen(p) + 1)
          if (k_.reader.empty() && std::strncmp(p, "Vorsan Demlon", 13) == 0) k_.reader = p;
      if (k_.reader.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(k_.reader.empty()) << "no reader \"Vorsan Demlon\"";
    SCARD_READERSTATE rs{};
    rs.szReader = k_.reader.c_str();
    // UNAWARE makes the first status call report the current state at once instead of waiting for
    // a change.
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    while (std::chrono::steady_clock::now() < until) {
      // Each call returns on a change or after 500 ms. Its result code is ignored, and only the
      // event state is checked.
      SCardGetStatusChange(k_.ctx, 500, &rs, 1);
      // Feeding the last event state back makes the next call wait for a new change instead of
      // returning at once with the same state.
      if (rs.dwEventState & SCARD_STATE_PRESENT) break;
      rs.dwCurrentState = rs.dwEventState;
    }
    ASSERT_TRUE(rs.dwEventState & SCARD_STATE_PRESENT) << "no card in " << k_.reader;
    // Either protocol is offered; the one pcscd negotiates is stored in k_.protocol, where
    // PcscTransmit reads it.
    ASSERT_EQ(SCARD_S_SUCCESS, SCardConnect(k_.ctx, k_.reader.c_str(), SCARD_SHARE_SHARED,
                                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &k_.card, &k_.protocol));
  }
  static void TearDownTestSuite() {
    // The zero checks skip handles that a failed SetUpTestSuite never set. Resetting k_ afterwards
    // keeps stale handles out of a later run of the suite.
    if (k_.card) SCardDisconnect(k_.card, SCARD_LEAVE_CARD);
    if (k_.ctx) SCardReleaseContext(k_.ctx);
    k_ = PcscKey{};
    delete key_;
    key_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(nullptr, key_);
    // Resetting the state to its defaults (T=1 among them) and clearing the log lets
    // apduLog().back() refer only to this test's commands.
    key_->update([](simcard::CardState& s) { s = simcard::CardState{}; });
    key_->clearLog();
    CosTransport t;
    t.DMTransmit = &PcscTransmit;
    t.DMGetSerialNum = &PcscSerial;
    t.DMGetATR = &PcscAtr;
    cosapi::SetTransport(t);
    // The transfer lengths are globals that tests change, so they are set back to the default for
    // each test.
    MaxSendLen = MaxRecvLen = kDefaultTransferLen;
  }
  // An empty CosTransport unbinds the callbacks, so MRC_ calls outside a test do not reach pcscd.
  void TearDown() override { cosapi::SetTransport(CosTransport{}); }

  // atr() reads the ATR straight from SCardStatus, independent of PcscAtr, to compare it with
  // BuildAtr.
  std::vector<uint8_t> atr() {
    char name[256];
    DWORD nameLen = sizeof name, state = 0, proto = 0, atrLen = 64;
    uint8_t atr[64];
    EXPECT_EQ(SCARD_S_SUCCESS, SCardStatus(k_.card, name, &nameLen, &state, &proto, atr, &atrLen));
    return {atr, atr + atrLen};
  }

  static PcscKey k_;
  static simcard::SimCard* key_;
};

PcscKey CosThroughPcscd::k_;
simcard::SimCard* CosThroughPcscd::key_ = nullptr;

TEST_F(CosThroughPcscd, ReaderShowsTheKeysAtr) {
  // rfind with position 0 is a prefix test; it gives 0 only when the reader name starts with
  // "Vorsan Demlon".
  EXPECT_EQ(0u, k_.reader.rfind("Vorsan Demlon", 0));
  // The default card state negotiates T=1.
  EXPECT_EQ(static_cast<DWORD>(SCARD_PROTOCOL_T1), k_.protocol);
  EXPECT_EQ(simcard::BuildAtr(key_->snapshot()), atr());
}

TEST_F(CosThroughPcscd, FileSystemFlow) { flows::FileSystem(&k_, *key_); }

TEST_F(CosThroughPcscd, FaultsReachTheCaller) { flows::FailureAfterTwoChunks(&k_, *key_); }

}  // namespace

namespace {

// Switching the card to T=0 and resetting it through SCardReconnect makes pcscd negotiate again.
// The new protocol goes into k_ so that PcscTransmit uses the T0 PCI.
TEST_F(CosThroughPcscd, T0KeyAnswers61xx) {
  key_->update([](simcard::CardState& s) { s.t0 = true; });
  DWORD proto = 0;
  ASSERT_EQ(SCARD_S_SUCCESS, SCardReconnect(k_.card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                            SCARD_RESET_CARD, &proto));
  k_.protocol = proto;
  EXPECT_EQ(static_cast<DWORD>(SCARD_PROTOCOL_T0), proto);
  EXPECT_EQ(simcard::BuildAtr(key_->snapshot()), atr());
  ASSERT_EQ(0u, MRC_CreateMF(&k_, nullptr, 0x0F0F));
  ASSERT_EQ(0u, MRC_CreateEF(&k_, 0x0100, 0, 0x0F0F, 600));
  ASSERT_EQ(0u, MRC_SelEF(&k_, 0x0100));
  // The last logged answer is the SELECT's status word as the card sent it. Under T=0 it is 61 0D,
  // meaning 13 bytes of FCI are waiting.
  const auto sw = key_->apduLog().back().answer;
  ASSERT_EQ("61 0D", testcard::ToHex(sw));
  // The buffer is sized from SW2, so the GET RESPONSE asks for exactly the 13 bytes waiting.
  std::vector<uint8_t> fci(sw[1]);
  ASSERT_EQ(0u, GetCosResponse(&k_, sw[1], fci.data()));
  uint32_t size = 0;
  ASSERT_GE(cosapi::FindFciSize(fci.data(), static_cast<uint32_t>(fci.size()), &size), 0);
  EXPECT_EQ(600u, size);
  // Back to T=1 for the other tests.
  key_->update([](simcard::CardState& s) { s.t0 = false; });
  // k_ lasts across tests, and SetUp resets only the card state and not the connection. The card
  // must therefore be reconnected at T=1 here, or later tests would keep using the T0 PCI.
  ASSERT_EQ(SCARD_S_SUCCESS, SCardReconnect(k_.card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                            SCARD_RESET_CARD, &k_.protocol));
  EXPECT_EQ(static_cast<DWORD>(SCARD_PROTOCOL_T1), k_.protocol);
}

}  // namespace

#include "key_flows.h"

namespace {

// 2048-bit raw operations carry extended lengths through pcscd and vpcd.
TEST_F(CosThroughPcscd, Rsa2048EqualsOpenSsl) { flows::RsaOnTheKey(&k_, 2048); }

// The key shared with simcardd holds the PINs; the enciphered VERIFY goes through pcscd.
TEST_F(CosThroughPcscd, PinsInClearAndEnciphered) { flows::Pins(&k_, *key_); }

// The version comes from the ATR that pcscd reports.
TEST_F(CosThroughPcscd, DeviceInformationSectionsClockDisplay) { flows::DeviceInfo(&k_, *key_); }

}  // namespace

#include "cipher_flows.h"

namespace {

// Signatures and ciphertexts of the key meet OpenSSL through pcscd.
TEST_F(CosThroughPcscd, Sm2MeetsOpenSsl) { flows::Sm2MeetsOpenSsl(&k_); }

// Commands of 2 KiB in the four-byte length form pass pcscd and vpcd.
TEST_F(CosThroughPcscd, Sm4AndTripleDesEqualOpenSsl) {
  // Both ciphers run in one test on the same connection, one after the other.
  flows::Sm4EqualsOpenSsl(&k_);
  flows::TripleDesEqualsOpenSsl(&k_);
}

}  // namespace
