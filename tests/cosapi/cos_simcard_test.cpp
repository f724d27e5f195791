// The card commands against the simulated key in this process.
#include "CosAPI/CosBaseFun.h"
#include "fs_flows.h"
#include "on_simcard.h"

namespace {

using CosOnSimCard = testcard::OnSimCard;

TEST_F(CosOnSimCard, FileSystemFlow) { flows::FileSystem(&key, key); }

TEST_F(CosOnSimCard, FaultsReachTheCaller) { flows::FailureAfterTwoChunks(&key, key); }

TEST_F(CosOnSimCard, T0AnswersFetchedWithGetResponse) {
  ASSERT_EQ(0u, MRC_CreateMF(&key, nullptr, 0x0F0F));
  ASSERT_EQ(0u, MRC_CreateEF(&key, 0x0100, 0, 0x0F0F, 600));
  key.update([](simcard::CardState& s) { s.t0 = true; });
  // SELECT answers 61xx, which counts as success; the FCI waits for GET RESPONSE.
  ASSERT_EQ(0u, MRC_SelEF(&key, 0x0100));
  auto log = key.apduLog();
  const auto& sw = log.back().answer;
  ASSERT_EQ(2u, sw.size());
  ASSERT_EQ(0x61, sw[0]);
  std::vector<uint8_t> fci(sw[1]);
  ASSERT_EQ(0u, GetCosResponse(&key, sw[1], fci.data()));
  uint32_t size = 0;
  ASSERT_GE(cosapi::FindFciSize(fci.data(), static_cast<uint32_t>(fci.size()), &size), 0);
  EXPECT_EQ(600u, size);
  // A short answer to GET RESPONSE is refused.
  ASSERT_EQ(0u, MRC_SelEF(&key, 0x0100));
  simcard::Fault cut;
  cut.ins = 0xC0;
  cut.shape = simcard::Fault::Short;
  cut.shapeLen = 3;
  key.addFault(cut);
  EXPECT_EQ(COS_ERR_STATUS_WORD, GetCosResponse(&key, sw[1], fci.data()));
}

}  // namespace

#include "key_flows.h"

namespace {

class KeysOnSimCard : public CosOnSimCard {};

TEST_F(KeysOnSimCard, DeviceInformationSectionsClockDisplay) { flows::DeviceInfo(&key, key); }

TEST_F(KeysOnSimCard, PinsInClearAndEnciphered) { flows::Pins(&key, key); }

TEST_F(KeysOnSimCard, Rsa1024EqualsOpenSsl) { flows::RsaOnTheKey(&key, 1024); }
TEST_F(KeysOnSimCard, Rsa2048EqualsOpenSsl) { flows::RsaOnTheKey(&key, 2048); }

// The private operation's input and result stay out of the key's APDU log.
TEST_F(KeysOnSimCard, PrivateOperationNotLogged) {
  flows::RsaFiles(&key, 1024);
  ASSERT_EQ(0u, MRC_GenRSA(&key, 1, 0x7F40, 0x7F30));
  testcard::TestRsaKey k(1024);
  const auto x = k.input(9);
  std::vector<uint8_t> y(128);
  uint32_t len = 0;
  ASSERT_EQ(0u, MRC_PriKeyDoRaw(&key, 0x7F30, x.data(), 128, y.data(), &len));
  const auto log = key.apduLog();
  const auto& e = log.back();
  ASSERT_EQ(0xC6, e.command.at(1));
  EXPECT_EQ(e.command.end(), std::search(e.command.begin(), e.command.end(), x.begin() + 1, x.end()));
  EXPECT_EQ(e.answer.end(), std::search(e.answer.begin(), e.answer.end(), y.begin(), y.end()));
}

}  // namespace
