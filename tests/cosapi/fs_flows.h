// File-system flows of the card commands against the simulated key, shared
// by the in-process suite and the suite that goes through pcscd.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "CosAPI/CosFileFun.h"
#include "scripted_card.h"
#include "simcard/card.h"

namespace flows {

// Builds MF, EF 3F01, DF 6F04 with EF 0100, moves 600 bytes both ways in
// short and extended chunks, reads past the end, deletes and activates.
inline void FileSystem(void* h, simcard::SimCard& key) {
  uint32_t size = 0, n = 0;
  ASSERT_EQ(0u, MRC_CreateMF(h, nullptr, 0x0F0F));
  ASSERT_EQ(0u, MRC_CreateEF(h, 0x3F01, 0, 0x1F1F, 1));
  ASSERT_EQ(0u, MRC_GetEFSize(h, 0x3F01, &size));
  EXPECT_EQ(0x1018u, size);
  ASSERT_EQ(0u, MRC_CreateDF(h, 0x6F04, nullptr, 0, 0x0F0F));
  ASSERT_EQ(0u, MRC_SelMF(h));
  const uint8_t name[7] = {'V', 'o', 'r', 'D', 'F', 0x6F, 0x04};
  ASSERT_EQ(0u, MRC_SelDF(h, 0, name, sizeof name));
  ASSERT_EQ(0u, MRC_CreateEF(h, 0x0100, 0, 0x0F0F, 600));
  EXPECT_EQ(COS_ERR_EF_EXISTS, MRC_CreateEF(h, 0x0100, 0, 0x0F0F, 600));

  for (uint32_t sendLen : {249u, 1000u}) {
    MaxSendLen = sendLen;
    const auto data = testcard::Pattern(600, static_cast<uint8_t>(sendLen));
    uint32_t len = 600;
    ASSERT_EQ(0u, MRC_WriteEF(h, 0, data.data(), &len)) << sendLen;
    std::vector<uint8_t> back(600);
    ASSERT_EQ(0u, MRC_ReadEF(h, 0, 600, back.data(), &n));
    EXPECT_EQ(600u, n);
    EXPECT_EQ(data, back) << sendLen;
    std::vector<uint8_t> seal(600);
    ASSERT_EQ(0u, MRC_ReadSealData(h, 1, 600, seal.data(), &n));
    EXPECT_EQ(data, seal);
  }
  MaxSendLen = kDefaultTransferLen;

  // The key answers 6Cxx at the end of the file: the last chunk is asked again.
  key.clearLog();
  std::vector<uint8_t> big(700);
  ASSERT_EQ(0u, MRC_ReadEF(h, 0, 700, big.data(), &n));
  EXPECT_EQ(600u, n);
  auto log = key.apduLog();
  ASSERT_EQ(4u, log.size());
  EXPECT_EQ("00 B0 01 F2 00 00 CA", testcard::ToHex(log[2].command));
  EXPECT_EQ("6C 66", testcard::ToHex(log[2].answer));
  EXPECT_EQ("00 B0 01 F2 00 00 66", testcard::ToHex(log[3].command));
  // An empty record piece past the end ends the seal read.
  EXPECT_EQ(COS_ERR_READ, MRC_ReadSealData(h, 1, 700, big.data(), &n));
  EXPECT_EQ(600u, n);

  ASSERT_EQ(0u, MRC_GetEFSize(h, 0x0100, &size));
  EXPECT_EQ(600u, size);
  ASSERT_EQ(0u, MRC_DelEF(h, 0x0100));
  EXPECT_EQ(COS_ERR_EF_NOT_FOUND, MRC_SelEF(h, 0x0100));
  EXPECT_EQ(COS_ERR_EF_NOT_FOUND, MRC_GetEFSize(h, 0x0100, &size));
  ASSERT_EQ(0u, MRC_SelMF(h));
  ASSERT_EQ(0u, MRC_DelDF(h, 0x6F04, nullptr, 0));
  EXPECT_EQ(COS_ERR_DF_NOT_FOUND, MRC_SelDF(h, 0x6F04, nullptr, 0));
  EXPECT_EQ(COS_ERR_DF_NOT_FOUND, MRC_DelDF(h, 0x6F04, nullptr, 0));

  // Once active, the rights of an EF count.
  ASSERT_EQ(0u, MRC_ActiveMF(h));
  ASSERT_EQ(0u, MRC_CreateEF(h, 0x0200, 0, 0x1F0F, 16));
  EXPECT_EQ(COS_ERR_READ, MRC_ReadEF(h, 0, 16, big.data(), &n));
  EXPECT_EQ("69 82", testcard::ToHex(key.apduLog().back().answer));
  ASSERT_EQ(0u, MRC_DelMF(h));
  EXPECT_EQ(COS_ERR_MF_NOT_FOUND, MRC_SelMF(h));
}

// A fault in the third chunk of a write: two chunks land, the rest does not.
inline void FailureAfterTwoChunks(void* h, simcard::SimCard& key) {
  ASSERT_EQ(0u, MRC_CreateMF(h, nullptr, 0x0F0F));
  ASSERT_EQ(0u, MRC_CreateEF(h, 0x0100, 0, 0x0F0F, 600));
  simcard::Fault f;
  f.ins = 0xD6;
  f.skip = 2;
  f.sw = 0x6581;
  key.addFault(f);
  const auto data = testcard::Pattern(600, 9);
  uint32_t len = 600;
  EXPECT_EQ(COS_ERR_UPDATE, MRC_WriteEF(h, 0, data.data(), &len));
  simcard::CardState s = key.snapshot();
  ASSERT_EQ(2u, s.files.size());
  const auto& ef = s.files[1].data;
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 498, ef.begin()));
  EXPECT_EQ(0, ef[498]);
  // 90 01 twice: the caller sees the confirmation code, then success.
  simcard::Fault wait;
  wait.ins = 0xA4;
  wait.times = 2;
  wait.sw = 0x9001;
  key.addFault(wait);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SelEF(h, 0x0100));
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_SelEF(h, 0x0100));
  EXPECT_EQ(0u, MRC_SelEF(h, 0x0100));
}

}  // namespace flows
