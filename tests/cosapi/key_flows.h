// Key, PIN and RSA flows of the card commands against the simulated key,
// shared by the in-process suite and the suite that goes through pcscd.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "CosAPI/CosDevFun.h"
#include "CosAPI/CosFileFun.h"
#include "CosAPI/CosPinFun.h"
#include "CosAPI/CosRsaFun.h"
#include "scripted_card.h"
#include "simcard/card.h"
#include "simcard/display.h"
#include "simcard/info.h"
#include "simcard/keys.h"
#include "test_rsa_key.h"

namespace flows {

// MF and DF 6F04 with the key files of container 0 for one key length.
inline void RsaFiles(void* h, uint32_t bits) {
  const uint32_t pub = bits == 1024 ? 146 : 260, pri = bits == 1024 ? 343 : 640;
  ASSERT_EQ(0u, MRC_CreateMF(h, nullptr, 0x0F0F));
  ASSERT_EQ(0u, MRC_CreateDF(h, 0x6F04, nullptr, 0, 0x0F0F));
  ASSERT_EQ(0u, MRC_SelDF(h, 0x6F04, nullptr, 0));
  ASSERT_EQ(0u, MRC_CreateEF(h, 0x7F30, 0x0B, 0x3F1F, pri));  // private-key file
  ASSERT_EQ(0u, MRC_CreateEF(h, 0x7F40, 0x0A, 0x0F0F, pub));  // public-key file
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

// PINs on the simulated key: in clear and enciphered (8- and 16-byte
// challenges), the tries counted down to blocked, CHANGE, the tries query.
inline void Pins(void* h, simcard::SimCard& key) {
  const std::vector<uint8_t> pin{0x12, 0x34, 0x56, 0x12, 0x34, 0x56}, other{0x65, 0x43, 0x21, 0x65, 0x43, 0x21};
  key.update([&](simcard::CardState& s) {
    simcard::AddPin(s, 0x2A, pin, 3, false);
    simcard::AddPin(s, 0x6D, other, 5, true);
  });
  auto setMode = [&](uint8_t mode, bool longChallenge) {
    key.update([&](simcard::CardState& s) {
      simcard::KeyState ks = simcard::LoadKeys(s);
      ks.verifyMode = mode;
      ks.longChallenge = longChallenge;
      simcard::SaveKeys(s, ks);
    });
  };
  uint32_t tries = 99, mode = 0;
  for (uint8_t m : {0, 1, 2, 3}) {
    for (bool longChallenge : {false, true}) {
      setMode(m, longChallenge);
      ASSERT_EQ(0u, MRC_GetVerifyPinMode(h, &mode));
      EXPECT_EQ(m == 0 ? 1u : m, mode);
      EXPECT_EQ(0u, MRC_VerifyPin(h, 0x2A, pin.data(), &tries)) << int(m) << longChallenge;
      EXPECT_EQ(COS_ERR_PIN_WRONG, MRC_VerifyPin(h, 0x2A, other.data(), &tries)) << int(m);
      EXPECT_EQ(2u, tries);
      EXPECT_EQ(0u, MRC_VerifyPin(h, 0x2A, pin.data(), &tries));
    }
  }
  const auto log = key.apduLog();
  bool enciphered = false;
  for (const auto& e : log) {
    if (e.command.size() >= 2 && e.command[1] == 0x20) {
      // The PIN never reaches the log.
      EXPECT_EQ(e.command.end(), std::search(e.command.begin(), e.command.end(), pin.begin(), pin.end()));
      EXPECT_EQ(e.command.end(), std::search(e.command.begin(), e.command.end(), other.begin(), other.end()));
      enciphered |= e.command[0] == 0x84;
    }
  }
  EXPECT_TRUE(enciphered);

  setMode(2, false);
  EXPECT_EQ(COS_ERR_PIN_WRONG, MRC_VerifyPin(h, 0x2A, other.data(), &tries));
  EXPECT_EQ(COS_ERR_PIN_WRONG, MRC_VerifyPin(h, 0x2A, other.data(), &tries));
  EXPECT_EQ(1u, tries);
  ASSERT_EQ(0u, MRC_GetPinRetryNum(h, 0x2A, &tries));
  EXPECT_EQ(1u, tries);
  EXPECT_EQ(COS_ERR_PIN_BLOCKED, MRC_VerifyPin(h, 0x2A, other.data(), &tries));
  EXPECT_EQ(0u, tries);
  tries = 9;
  EXPECT_EQ(COS_ERR_PIN_BLOCKED, MRC_VerifyPin(h, 0x2A, pin.data(), &tries));
  EXPECT_EQ(0u, tries);

  // The SO PIN changes in clear; the new value counts, the old no more.
  ASSERT_EQ(0u, MRC_ChangePin(h, 0x6D, other.data(), pin.data(), &tries));
  EXPECT_EQ(0u, MRC_VerifyPin(h, 0x6D, pin.data(), &tries));
  EXPECT_EQ(COS_ERR_PIN_WRONG, MRC_VerifyPin(h, 0x6D, other.data(), &tries));
  EXPECT_EQ(4u, tries);
  EXPECT_EQ(COS_ERR_PIN_WRONG, MRC_ChangePin(h, 0x6D, other.data(), pin.data(), &tries));
  EXPECT_EQ(3u, tries);
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_GetPinRetryNum(h, 0x77, &tries));
}

// What the key tells about itself, the DSN and product code with and
// without reserved sections, the clock, the display and the unlock.
inline void DeviceInfo(void* h, simcard::SimCard& key) {
  COSDEVINFO info{};
  ASSERT_EQ(0u, MRC_GetDevInfo(h, &info));
  const simcard::CardState st = key.snapshot();
  EXPECT_EQ(st.cosVersion, info.dwCosVersion);
  EXPECT_EQ(st.totalKB * 1024u, info.dwTotalSize);
  EXPECT_EQ(st.freeBytes(), info.dwFreeSize);  // past 64 KiB: the 4-byte query
  EXPECT_EQ(st.category, info.dwCategory);
  EXPECT_EQ(st.bufLen, info.dwBufLen);
  EXPECT_TRUE(std::equal(st.serial.begin(), st.serial.end(), info.szChipSerial));

  const std::vector<uint8_t> dsn{'V', 'S', '-', '4', '2'};
  std::vector<uint8_t> back(64);
  uint32_t len = 0, pcode = 0, version = 0;
  ASSERT_EQ(0u, MRC_WritePCODE(h, 0x01020304, 5));
  ASSERT_EQ(0u, MRC_WriteDSN(h, dsn.data(), 5));
  ASSERT_EQ(0u, MRC_ReadDSN(h, back.data(), &len));
  EXPECT_EQ(dsn, std::vector<uint8_t>(back.begin(), back.begin() + len));
  ASSERT_EQ(0u, MRC_ReadPCODE(h, &pcode, &version));
  EXPECT_EQ(0x01020304u, pcode);
  EXPECT_EQ(5u, version);
  ASSERT_EQ(0u, MRC_WritePCODE(h, 0x0A0B0C0D, 6));
  ASSERT_EQ(0u, MRC_ReadDSN(h, back.data(), &len));
  EXPECT_EQ(dsn, std::vector<uint8_t>(back.begin(), back.begin() + len));

  // Without reserved sections the code lives in EF 6D99 under the MF.
  key.update([](simcard::CardState& s) { s.sections = false; });
  EXPECT_EQ(COS_ERR_NOT_SUPPORTED, MRC_ReadDSN(h, back.data(), &len));
  EXPECT_EQ(COS_ERR_MF_NOT_FOUND, MRC_WritePCODE(h, 0x11223344, 7));
  ASSERT_EQ(0u, MRC_CreateMF(h, nullptr, 0x0F0F));
  EXPECT_EQ(COS_ERR_EF_NOT_FOUND, MRC_ReadPCODE(h, &pcode, &version));
  ASSERT_EQ(0u, MRC_WritePCODE(h, 0x11223344, 7));
  ASSERT_EQ(0u, MRC_ReadPCODE(h, &pcode, &version));
  EXPECT_EQ(0x11223344u, pcode);
  EXPECT_EQ(7u, version & 0xFF);

  key.update([](simcard::CardState& s) {
    simcard::InfoState in = simcard::LoadInfo(s);
    in.clock = {0x26, 0x12, 0x17, 0x08, 0x05, 0x09};
    simcard::SaveInfo(s, in);
  });
  SYSTEMTIME t{};
  ASSERT_EQ(0u, MRC_GetTimepiece(h, &t));
  EXPECT_EQ(2026, t.wYear);
  EXPECT_EQ(12, t.wMonth);
  EXPECT_EQ(17, t.wDay);
  EXPECT_EQ(8, t.wHour);
  EXPECT_EQ(5, t.wMinute);
  EXPECT_EQ(9, t.wSecond);
  const std::vector<uint8_t> text{'P', 'a', 'y', ' ', '1', '0'};
  ASSERT_EQ(0u, MRC_LCDSingDada(h, text.data(), static_cast<uint32_t>(text.size())));
  ASSERT_EQ(0u, MRC_LCDDownloadMatrix(h, 1, 0x21, text.data(), 2));
  const simcard::InfoState in = simcard::LoadInfo(key.snapshot());
  EXPECT_EQ(text, simcard::LoadDisplay(key.snapshot()).text);
  ASSERT_EQ(1u, in.glyphs.size());

  // The unlock gives the blocked user PIN its tries back.
  const std::vector<uint8_t> pin{1, 2, 3, 4, 5, 6}, reset{9, 9, 9, 9, 9, 9}, wrong{0, 0, 0, 0, 0, 0};
  key.update([&](simcard::CardState& s) {
    simcard::AddPin(s, 0x2A, pin, 1, false);
    simcard::AddPin(s, 0x6E, reset, 3, true);
    simcard::KeyState ks = simcard::LoadKeys(s);
    ks.verifyMode = 1;
    simcard::SaveKeys(s, ks);
  });
  uint32_t tries = 0;
  EXPECT_EQ(COS_ERR_PIN_BLOCKED, MRC_VerifyPin(h, 0x2A, wrong.data(), &tries));
  EXPECT_EQ(COS_ERR_STATUS_WORD, MRC_UnLockUserDev(h, wrong.data(), 6));
  ASSERT_EQ(0u, MRC_UnLockUserDev(h, reset.data(), 6));
  EXPECT_EQ(0u, MRC_VerifyPin(h, 0x2A, pin.data(), &tries));
}

}  // namespace flows
