// Key, PIN and RSA flows of the card commands against the simulated key,
// shared by the in-process suite and the suite that goes through pcscd.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosRsaFun.h"
#include "scripted_card.h"
#include "simcard/card.h"
#include "test_rsa_key.h"

namespace flows {

// MF and DF 6F04 with the key files of container 0 for one key length.
inline void RsaFiles(void* h, uint32_t bits) {
  const uint32_t pub = bits == 1024 ? 146 : 260, pri = bits == 1024 ? 343 : 640;
  ASSERT_EQ(0u, MRC_CreateMF(h, nullptr, 0x0F0F));
  ASSERT_EQ(0u, MRC_CreateDF(h, 0x6F04, nullptr, 0, 0x0F0F));
  ASSERT_EQ(0u, MRC_SelDF(h, 0x6F04, nullptr, 0));
  ASSERT_EQ(0u, MRC_CreateEF(h, 0x7F30, 0, 0x3F1F, pri));
  ASSERT_EQ(0u, MRC_CreateEF(h, 0x7F40, 0, 0x0F0F, pub));
}

// A key of OpenSSL written to the key files: the card's raw operations equal
// OpenSSL's; then a key generated on the card works both ways.
inline void RsaOnTheKey(void* h, uint32_t bits) {
  RsaFiles(h, bits);
  if (::testing::Test::HasFatalFailure()) return;
  const uint32_t m = bits / 8;
  testcard::TestRsaKey k(bits);
  ASSERT_EQ(0u, MRC_WriteRSAPubKey(h, 0x7F40, k.n.data(), m, k.e.data(), 4));
  ASSERT_EQ(0u, MRC_WriteRSAPriKey(h, 0x7F30, k.n.data(), m, k.e.data(), 4, k.d.data(), m, k.p.data(), m / 2,
                                   k.q.data(), m / 2, k.dp.data(), m / 2, k.dq.data(), m / 2, k.qinv.data(), m / 2));
  uint32_t len = 0;
  ASSERT_EQ(0u, MRC_GetRSAKeyModulLen(h, 0x7F30, &len));
  EXPECT_EQ(m, len);
  std::vector<uint8_t> n(m), e(4);
  uint32_t nLen = 0, eLen = 0;
  ASSERT_EQ(0u, MRC_ReadRSAPubKey(h, 0x7F40, n.data(), &nLen, e.data(), &eLen));
  EXPECT_EQ(k.n, n);
  EXPECT_EQ(k.e, e);

  const auto x = k.input(3);
  std::vector<uint8_t> out(m);
  ASSERT_EQ(0u, MRC_RSAPubKeyDoRaw(h, 0x7F40, x.data(), m, out.data(), &len));
  EXPECT_EQ(m, len);
  EXPECT_EQ(k.raw(x, true), out);
  ASSERT_EQ(0u, MRC_PriKeyDoRaw(h, 0x7F30, x.data(), m, out.data(), &len));
  EXPECT_EQ(k.raw(x, false), out);

  ASSERT_EQ(0u, MRC_GenRSA(h, bits == 1024 ? 1 : 2, 0x7F40, 0x7F30));
  std::vector<uint8_t> y(m);
  ASSERT_EQ(0u, MRC_PriKeyDoRaw(h, 0x7F30, x.data(), m, y.data(), &len));
  ASSERT_EQ(0u, MRC_RSAPubKeyDoRaw(h, 0x7F40, y.data(), m, out.data(), &len));
  EXPECT_EQ(x, out);
  EXPECT_NE(k.raw(x, false), y);
}

}  // namespace flows
