// The software key through its SKF interface, loaded as the middleware loads
// it, with OpenSSL as the judge of its cryptography.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/core_names.h>
#include <openssl/bn.h>
#include <openssl/param_build.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <crypto.h>
#include <model.h>
#include <pinmemo.h>
#include <store.h>

#include "oracle.h"
#include "softkey_fixture.h"

using oracle::Bytes;

namespace {

// The lists hold embedded NULs, so the returned size, not the first NUL, sets the string's length.
std::string names(const char* list, ULONG size) { return std::string(list, size); }

// The exchange or signing certificate of an opened container.
Bytes certOf(SkfApi& skf, HCONTAINER con, BOOL sign) {
  // A first call with a null buffer asks for the length. If either call fails the result is empty
  // bytes, which publicKeyOfCert turns into a null key.
  ULONG len = 0;
  if (skf.SKF_ExportCertificate(con, sign, nullptr, &len) != SAR_OK) return {};
  Bytes der(len);
  if (skf.SKF_ExportCertificate(con, sign, der.data(), &len) != SAR_OK) return {};
  return der;
}

ECCPUBLICKEYBLOB pubOf(SkfApi& skf, HCONTAINER con, BOOL sign) {
  ECCPUBLICKEYBLOB blob{};
  ULONG len = sizeof blob;
  // EXPECT rather than ASSERT, so after a failure the test goes on with a zeroed blob.
  EXPECT_EQ(skf.SKF_ExportPublicKey(con, sign, reinterpret_cast<BYTE*>(&blob), &len), SAR_OK);
  EXPECT_EQ(len, sizeof blob);
  return blob;
}

BLOCKCIPHERPARAM params(ULONG padding, const Bytes& iv = {}) {
  BLOCKCIPHERPARAM p{};
  // IVLen follows the IV given; with none, as for ECB, the IV field stays zero and IVLen is 0.
  if (!iv.empty()) std::memcpy(p.IV, iv.data(), iv.size());
  p.IVLen = static_cast<ULONG>(iv.size());
  p.PaddingType = padding;
  return p;
}

// The key's two SM4 modes, each with OpenSSL's cipher and the IV it takes.
struct Sm4Mode {
  ULONG alg;
  const EVP_CIPHER* cipher;
  Bytes iv;
};
// ECB takes no IV and CBC takes the one given; tests run both modes against OpenSSL's matching
// cipher.
std::vector<Sm4Mode> sm4Modes(const Bytes& cbcIv) {
  return {{SGD_SM4_ECB, EVP_sm4_ecb(), {}}, {SGD_SM4_CBC, EVP_sm4_cbc(), cbcIv}};
}

}  // namespace

TEST_F(SoftKey, ResolvesEveryNameAndRefusesWhatItDoesNotSupport) {
  // keyType tells the two loaded libraries apart: 1 for libsoftskf, 2 for libsoftskf2.
  EXPECT_EQ(skf.keyType(), 1u);
  EXPECT_EQ(skfType2().keyType(), 2u);
  Open o(skf, "KEY1");
  ASSERT_EQ(o.rc, SAR_OK);
  ULONG len = 0;
  // Null and zero arguments still give SAR_NOTSUPPORTYETERR, so the refusal comes before any
  // handle or argument check.
  EXPECT_EQ(skf.SKF_Transmit(o.dev, nullptr, 0, nullptr, &len), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(skf.SKF_MacInit(nullptr, nullptr, nullptr), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(skf.SKF_RSASignData(o.con, nullptr, 0, nullptr, &len), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(skf.SKF_WaitForDevEvent(nullptr, &len, &len), SAR_NOTSUPPORTYETERR);
  HANDLE key = nullptr;
  BYTE k[16] = {};
  // SM1 and SSF33 are not public: this key has neither.
  for (ULONG alg : {SGD_SM1_ECB, SGD_SM1_CBC, SGD_SSF33_ECB, SGD_SM4_OFB})
    EXPECT_EQ(skf.SKF_SetSymmKey(o.dev, k, alg, &key), SAR_NOTSUPPORTYETERR) << alg;
}

TEST_F(SoftKey, NameListsEndInTwoNulsAndReportTheirSize) {
  addKey("KEY2", 1, false);
  ULONG size = 0;
  // A null buffer asks for the size: KEY1 and KEY2 with their NULs make 10 bytes, plus the closing
  // NUL, 11.
  ASSERT_EQ(skf.SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 11u);  // "KEY1\0KEY2\0\0"
  char buf[64];
  // One byte short: refused, with the needed size written back.
  ULONG small = size - 1;
  EXPECT_EQ(skf.SKF_EnumDev(TRUE, buf, &small), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, size);
  ULONG got = sizeof buf;
  ASSERT_EQ(skf.SKF_EnumDev(TRUE, buf, &got), SAR_OK);
  EXPECT_EQ(names(buf, got), std::string("KEY1\0KEY2\0\0", 11));

  Open o(skf, "KEY1");
  ASSERT_EQ(o.rc, SAR_OK);
  got = sizeof buf;
  ASSERT_EQ(skf.SKF_EnumApplication(o.dev, buf, &got), SAR_OK);
  EXPECT_EQ(names(buf, got), std::string("APP\0\0", 5));
  got = sizeof buf;
  ASSERT_EQ(skf.SKF_EnumContainer(o.app, buf, &got), SAR_OK);
  EXPECT_EQ(names(buf, got), std::string("SM2\0\0", 5));
  // An empty list is the closing NUL alone.
  got = sizeof buf;
  ASSERT_EQ(skf.SKF_EnumFiles(o.app, buf, &got), SAR_OK);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buf[0], '\0');
}

TEST_F(SoftKey, EachKeyTypeListsOnlyItsOwnPresentDevices) {
  // OTHER is of type 2 and GONE is made absent, so the type 1 library lists only KEY1 as present.
  addKey("OTHER", 2, false);
  addKey("GONE", 1, false);
  std::string err;
  ASSERT_TRUE(softskf::fixture::setPresent(env.storeDir(), "GONE", false, "", &err));
  char buf[64];
  ULONG got = sizeof buf;
  ASSERT_EQ(skf.SKF_EnumDev(TRUE, buf, &got), SAR_OK);
  EXPECT_EQ(names(buf, got), std::string("KEY1\0\0", 6));
  got = sizeof buf;
  // FALSE lists absent keys too, GONE before KEY1.
  ASSERT_EQ(skf.SKF_EnumDev(FALSE, buf, &got), SAR_OK);
  EXPECT_EQ(names(buf, got), std::string("GONE\0KEY1\0\0", 11));
  got = sizeof buf;
  ASSERT_EQ(skfType2().SKF_EnumDev(TRUE, buf, &got), SAR_OK);
  EXPECT_EQ(names(buf, got), std::string("OTHER\0\0", 7));
  DEVHANDLE dev = nullptr;
  // A key of another type is unknown to this library, while an absent key of its own type reports
  // removal.
  EXPECT_EQ(skf.SKF_ConnectDev(const_cast<char*>("OTHER"), &dev), SAR_INVALIDPARAMERR);
  EXPECT_EQ(skf.SKF_ConnectDev(const_cast<char*>("GONE"), &dev), SAR_DEVICE_REMOVED);
  // No name: the one present key of this type.
  ASSERT_EQ(skf.SKF_ConnectDev(const_cast<char*>(""), &dev), SAR_OK);
  DEVINFO info{};
  ASSERT_EQ(skf.SKF_GetDevInfo(dev, &info), SAR_OK);
  EXPECT_STREQ(info.SerialNumber, "SN-KEY1");
  EXPECT_STREQ(info.Label, "KEY1-label");
  // Device authentication is announced as SM4-ECB, the cipher the challenge answers in the next
  // test use.
  EXPECT_EQ(ULONG(info.DevAuthAlgId), static_cast<ULONG>(SGD_SM4_ECB));
  EXPECT_EQ(skf.SKF_DisConnectDev(dev), SAR_OK);
}

TEST_F(SoftKey, WrongPinsCountDownLockAndTheSoPinUnblocks) {
  Open o(skf, "KEY1");
  ASSERT_EQ(o.rc, SAR_OK);
  char wrong[] = "000000";
  ULONG retry = 99;
  EXPECT_EQ(skf.SKF_VerifyPIN(o.app, USER_TYPE, wrong, &retry), SAR_PIN_INCORRECT);
  // A wrong PIN leaves five of the six tries.
  EXPECT_EQ(retry, 5u);
  EXPECT_EQ(o.login(), SAR_OK);  // a right PIN gives all tries back
  // left is unsigned: the loop runs for 5, 4, 3, 2, 1 and 0, six wrong PINs in all, and stops when
  // --left wraps round and left + 1 becomes 0.
  for (ULONG left = 5; left + 1 > 0; --left) {
    ASSERT_EQ(skf.SKF_VerifyPIN(o.app, USER_TYPE, wrong, &retry), SAR_PIN_INCORRECT);
    ASSERT_EQ(retry, left);
  }
  // Locked: even the right PIN is refused.
  EXPECT_EQ(skf.SKF_VerifyPIN(o.app, USER_TYPE, const_cast<char*>(kUserPin), &retry), SAR_PIN_LOCKED);
  EXPECT_EQ(retry, 0u);
  ULONG max = 0, remain = 9;
  BOOL isDefault = FALSE;
  ASSERT_EQ(skf.SKF_GetPINInfo(o.app, USER_TYPE, &max, &remain, &isDefault), SAR_OK);
  // max is the number of tries, six.
  EXPECT_EQ(max, 6u);
  EXPECT_EQ(remain, 0u);

  // The SO PIN has its own counter: a wrong one leaves that counter at five.
  EXPECT_EQ(skf.SKF_UnblockPIN(o.app, wrong, const_cast<char*>("222222"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 5u);
  // The right SO PIN sets a new user PIN and lifts the lock.
  ASSERT_EQ(skf.SKF_UnblockPIN(o.app, const_cast<char*>(kSoPin), const_cast<char*>("222222"), &retry), SAR_OK);
  EXPECT_EQ(o.login("222222"), SAR_OK);

  // Change: the old PIN is checked against the same counter.
  EXPECT_EQ(skf.SKF_ChangePIN(o.app, USER_TYPE, wrong, const_cast<char*>("333333"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 5u);
  ASSERT_EQ(skf.SKF_ChangePIN(o.app, USER_TYPE, const_cast<char*>("222222"), const_cast<char*>("333333"), &retry),
            SAR_OK);
  EXPECT_EQ(o.login("222222"), SAR_PIN_INCORRECT);
  EXPECT_EQ(o.login("333333"), SAR_OK);
  ASSERT_EQ(skf.SKF_GetPINInfo(o.app, USER_TYPE, &max, &remain, &isDefault), SAR_OK);
  // The count is back at six after a right PIN, and the changed PIN is no longer the default.
  EXPECT_EQ(remain, 6u);
  EXPECT_FALSE(isDefault);
  // 7 is neither the user nor the administrator type.
  EXPECT_EQ(skf.SKF_VerifyPIN(o.app, 7, wrong, &retry), SAR_USER_TYPE_INVALID);
}

TEST_F(SoftKey, LoginLastsAcrossConnectionsUntilClearedWrongPinOrReplug) {
  // Only the first byte is 1; the content matters only in whether signing is allowed.
  BYTE digest[32] = {1};
  ECCSIGNATUREBLOB sig;
  {
    Open o(skf, "KEY1");
    ASSERT_EQ(o.rc, SAR_OK);
    // Signing needs the user login.
    EXPECT_EQ(skf.SKF_ECCSignData(o.con, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(o.login(), SAR_OK);
  }
  {
    Open o(skf, "KEY1");  // a new connection: still logged in
    EXPECT_EQ(skf.SKF_ECCSignData(o.con, digest, 32, &sig), SAR_OK);
    ASSERT_EQ(skf.SKF_ClearSecureState(o.app), SAR_OK);
    EXPECT_EQ(skf.SKF_ECCSignData(o.con, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(o.login(), SAR_OK);
    // A wrong PIN right after a right one ends the login, as the next signature shows.
    EXPECT_EQ(o.login("000000"), SAR_PIN_INCORRECT);
    EXPECT_EQ(skf.SKF_ECCSignData(o.con, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(o.login(), SAR_OK);
    // The container handle outlives the replug but answers only SAR_DEVICE_REMOVED.
    replug("KEY1");
    EXPECT_EQ(skf.SKF_ECCSignData(o.con, digest, 32, &sig), SAR_DEVICE_REMOVED);
  }
  // A fresh connection after the replug starts logged out.
  Open o(skf, "KEY1");
  EXPECT_EQ(skf.SKF_ECCSignData(o.con, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(SoftKey, DeviceAuthenticationAnswersTheChallengeUnderTheDeviceKey) {
  // Only the device is opened.
  Open o(skf, "KEY1", nullptr);
  ASSERT_EQ(o.rc, SAR_OK);
  char app[] = "NEWAPP";
  HAPPLICATION h = nullptr;
  auto create = [&] {
    return skf.SKF_CreateApplication(o.dev, app, const_cast<char*>(kSoPin), 15, const_cast<char*>(kUserPin), 15,
                                     SECURE_ANYONE_ACCOUNT, &h);
  };
  // Without device authentication: the code that names it, not "user not
  // logged in", which would send a caller to ask for a PIN.
  Bytes newKey(16, 0x33);
  EXPECT_EQ(create(), SAR_DEVNOAUTH);
  EXPECT_EQ(skf.SKF_DeleteApplication(o.dev, const_cast<char*>("APP")), SAR_DEVNOAUTH);
  EXPECT_EQ(skf.SKF_ChangeDevAuthKey(o.dev, newKey.data(), 16), SAR_DEVNOAUTH);

  // The answer is the 8-byte challenge from SKF_GenRandom, zero-padded to one 16-byte block and
  // SM4-ECB encrypted without padding under the given key. Each call fetches a new challenge.
  auto answer = [&](const Bytes& key) {
    BYTE challenge[8];
    EXPECT_EQ(skf.SKF_GenRandom(o.dev, challenge, 8), SAR_OK);
    Bytes block(challenge, challenge + 8);
    block.resize(16, 0);
    return oracle::sm4(EVP_sm4_ecb(), true, key, {}, block, false);
  };
  Bytes devKey(kDevKey, kDevKey + 16);
  Bytes wrongKey(16, 0x42);
  Bytes bad = answer(wrongKey);
  // The wrong key's answer is refused; the next answer fetches a fresh challenge of its own.
  EXPECT_NE(skf.SKF_DevAuth(o.dev, bad.data(), 16), SAR_OK);
  Bytes good = answer(devKey);
  ASSERT_EQ(skf.SKF_DevAuth(o.dev, good.data(), 16), SAR_OK);
  EXPECT_NE(skf.SKF_DevAuth(o.dev, good.data(), 16), SAR_OK);  // the challenge is used up

  ASSERT_EQ(create(), SAR_OK);
  EXPECT_EQ(skf.SKF_CloseApplication(h), SAR_OK);
  // The application persists: closing its handle keeps it, so a second create finds it.
  EXPECT_EQ(create(), SAR_APPLICATION_EXISTS);
  ASSERT_EQ(skf.SKF_DeleteApplication(o.dev, app), SAR_OK);
  EXPECT_EQ(skf.SKF_DeleteApplication(o.dev, app), SAR_APPLICATION_NOT_EXISTS);

  // The middleware's own way: the same cryptogram through the key's SM4.
  HANDLE key = nullptr;
  // The 16 bytes of kDevKey as the SM4 key and a zeroed block whose first 8 bytes take the
  // challenge, so the key's own encryption gives the same cryptogram as the OpenSSL answer above.
  Bytes field(16, 0);
  std::memcpy(field.data(), kDevKey, 16);
  BYTE block[16] = {};
  ASSERT_EQ(skf.SKF_GenRandom(o.dev, block, 8), SAR_OK);
  ASSERT_EQ(skf.SKF_SetSymmKey(o.dev, field.data(), SGD_SM4_ECB, &key), SAR_OK);
  ASSERT_EQ(skf.SKF_EncryptInit(key, params(SKF_PADDING_NONE)), SAR_OK);
  BYTE cryptogram[16];
  ULONG len = sizeof cryptogram;
  ASSERT_EQ(skf.SKF_Encrypt(key, block, 16, cryptogram, &len), SAR_OK);
  EXPECT_EQ(skf.SKF_CloseHandle(key), SAR_OK);
  EXPECT_EQ(skf.SKF_DevAuth(o.dev, cryptogram, 16), SAR_OK);
}

TEST_F(SoftKey, RemoteUnblockTakesACodeForTheConnectionsLastChallengeOnce) {
  Open o(skf, "KEY1", "APP", nullptr);
  ASSERT_EQ(o.rc, SAR_OK);
  ULONG retry = 0;
  // Six wrong PINs lock the user PIN; their return codes are not needed.
  for (int i = 0; i < 6; ++i) skf.SKF_VerifyPIN(o.app, USER_TYPE, const_cast<char*>("000000"), &retry);
  ASSERT_EQ(o.login(), SAR_PIN_LOCKED);

  // Unlike device authentication, the block is the 8 challenge bytes, then 0x80, then zeros up to
  // 16; the SM4-ECB result is sent as 32 uppercase hex digits.
  auto codeFor = [&](const BYTE challenge[8], const Bytes& key) {
    Bytes block(challenge, challenge + 8);
    block.push_back(0x80);
    block.resize(16, 0);
    Bytes c = oracle::sm4(EVP_sm4_ecb(), true, key, {}, block, false);
    static const char d[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : c) hex += {d[b >> 4], d[b & 15]};
    return hex;
  };
  Bytes devKey(kDevKey, kDevKey + 16);
  BYTE challenge[16];
  // Sixteen random bytes are asked for, but only the first 8 go into the code.
  ASSERT_EQ(skf.SKF_GenRandom(o.dev, challenge, sizeof challenge), SAR_OK);
  std::string wrong = codeFor(challenge, Bytes(16, 1));
  // The wrong code fails and spends the challenge, so the right code for that challenge fails as
  // well.
  EXPECT_EQ(skf.SKF_RemoteUnblockPIN(o.dev, &wrong[0], &retry), SAR_FAIL);
  EXPECT_EQ(retry, 0u);
  std::string code = codeFor(challenge, devKey);
  EXPECT_EQ(skf.SKF_RemoteUnblockPIN(o.dev, &code[0], &retry), SAR_FAIL) << "challenge spent by the wrong code";

  ASSERT_EQ(skf.SKF_GenRandom(o.dev, challenge, sizeof challenge), SAR_OK);
  code = codeFor(challenge, devKey);
  ASSERT_EQ(skf.SKF_RemoteUnblockPIN(o.dev, &code[0], &retry), SAR_OK);
  // Unblocking gives all six tries back.
  EXPECT_EQ(retry, 6u);
  EXPECT_EQ(o.login(), SAR_OK);
  EXPECT_EQ(skf.SKF_RemoteUnblockPIN(o.dev, &code[0], &retry), SAR_FAIL) << "a code serves once";
  // Another connection never holds this connection's challenge.
  Open other(skf, "KEY1", nullptr);
  EXPECT_EQ(skf.SKF_RemoteUnblockPIN(other.dev, &code[0], &retry), SAR_FAIL);
}

TEST_F(SoftKey, FileRightsDecideWhoReadsAndWrites) {
  Open o(skf, "KEY1", "APP", nullptr);
  ASSERT_EQ(o.rc, SAR_OK);
  // readAnon and writeAnon say whether the right is open without any login.
  struct Case {
    const char* name;
    ULONG read, write;
    bool readAnon, writeAnon;
  } cases[] = {
      {"OPEN", SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT, true, true},
      {"SEAL", SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT, true, false},
      {"SECRET", SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT, false, false},
      {"ADMIN", SECURE_ADM_ACCOUNT, SECURE_ADM_ACCOUNT, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(skf.SKF_CreateFile(o.app, const_cast<char*>(c.name), 8, c.read, c.write), SAR_OK);
  }
  // The existing name decides the result, whatever rights are asked for.
  EXPECT_EQ(skf.SKF_CreateFile(o.app, const_cast<char*>("OPEN"), 8, 0xFF, 0xFF), SAR_FILE_ALREADY_EXIST);
  BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8];
  for (int pass = 0; pass < 3; ++pass) {  // anonymous, user, administrator
    if (pass == 1) {
      ASSERT_EQ(o.login(), SAR_OK);
    }
    if (pass == 2) {
      // The user login is cleared first, so the third pass holds the administrator login alone.
      ASSERT_EQ(skf.SKF_ClearSecureState(o.app), SAR_OK);
      ULONG retry;
      ASSERT_EQ(skf.SKF_VerifyPIN(o.app, ADMIN_TYPE, const_cast<char*>(kSoPin), &retry), SAR_OK);
    }
    for (const auto& c : cases) {
      bool isAdmin = std::string(c.name) == "ADMIN";
      // The user passes user rights and the administrator only administrator rights: in pass 2,
      // SECRET, with user rights, is refused, so an administrator login does not count as the
      // user's.
      bool mayRead = c.readAnon || (pass == 1 && !isAdmin) || (pass == 2 && isAdmin);
      bool mayWrite = c.writeAnon || (pass == 1 && !isAdmin) || (pass == 2 && isAdmin);
      ULONG len = sizeof out;
      EXPECT_EQ(skf.SKF_ReadFile(o.app, const_cast<char*>(c.name), 0, 8, out, &len),
                mayRead ? SAR_OK : SAR_USER_NOT_LOGGED_IN)
          << c.name << " pass " << pass;
      EXPECT_EQ(skf.SKF_WriteFile(o.app, const_cast<char*>(c.name), 0, data, 8),
                mayWrite ? SAR_OK : SAR_USER_NOT_LOGGED_IN)
          << c.name << " pass " << pass;
    }
  }
  ASSERT_EQ(skf.SKF_ClearSecureState(o.app), SAR_OK);
  // Deleting takes the write right: SEAL needs the user, OPEN needs nobody.
  EXPECT_EQ(skf.SKF_DeleteFile(o.app, const_cast<char*>("SEAL")), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(skf.SKF_DeleteFile(o.app, const_cast<char*>("OPEN")), SAR_OK);
}

TEST_F(SoftKey, FilesKeepTheirSizeAndReportTheirAttributes) {
  Open o(skf, "KEY1", "APP", nullptr);
  ASSERT_EQ(o.rc, SAR_OK);
  char name[] = "Manager_File_Symbol";
  ASSERT_EQ(skf.SKF_CreateFile(o.app, name, 10, 0xFF, 0xFF), SAR_OK);
  BYTE data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_EQ(skf.SKF_WriteFile(o.app, name, 0, data, 10), SAR_OK);
  // Offset 5 plus 6 bytes would end at 11, past the fixed size of 10.
  EXPECT_EQ(skf.SKF_WriteFile(o.app, name, 5, data, 6), SAR_INDATALENERR);
  FILEATTRIBUTE attr{};
  ASSERT_EQ(skf.SKF_GetFileInfo(o.app, name, &attr), SAR_OK);
  EXPECT_STREQ(attr.FileName, name);
  EXPECT_EQ(ULONG(attr.FileSize), 10u);
  EXPECT_EQ(ULONG(attr.WriteRights), 0xFFu);
  ULONG len = 0;
  // A null buffer asks for the length that would be read.
  ASSERT_EQ(skf.SKF_ReadFile(o.app, name, 0, 10, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 10u);
  BYTE out[10];
  len = 4;
  // A short buffer is refused, and the needed 10 is written back.
  EXPECT_EQ(skf.SKF_ReadFile(o.app, name, 0, 10, out, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 10u);
  len = sizeof out;
  // Asking for 100 bytes from offset 3 gives only the 7 that the file holds.
  ASSERT_EQ(skf.SKF_ReadFile(o.app, name, 3, 100, out, &len), SAR_OK);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(0, std::memcmp(out, data + 3, 7));
  char missing[] = "NOPE";
  EXPECT_EQ(skf.SKF_GetFileInfo(o.app, missing, &attr), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(skf.SKF_DeleteFile(o.app, missing), SAR_FILE_NOT_EXIST);
  char tooLong[] = "A_NAME_OF_THIRTY_TWO_CHARACTERS_";
  // Thirty-two characters are too many for a file name.
  EXPECT_EQ(skf.SKF_CreateFile(o.app, tooLong, 1, 0xFF, 0xFF), SAR_NAMELENERR);
  // 2u << 20 is 2 MiB, more than the key has room for.
  EXPECT_EQ(skf.SKF_CreateFile(o.app, const_cast<char*>("HUGE"), 2u << 20, 0xFF, 0xFF), SAR_NO_ROOM);
}

TEST_F(SoftKey, Sm2SignaturesVerifyInOpenSslWithAndWithoutZ) {
  Open o(skf, "KEY1");
  ASSERT_EQ(o.rc, SAR_OK);
  ASSERT_EQ(o.login(), SAR_OK);
  // The signing certificate's key is OpenSSL's reference, independent of the exported blob.
  oracle::PKey certKey = oracle::publicKeyOfCert(certOf(skf, o.con, TRUE));
  ASSERT_TRUE(certKey);
  ECCPUBLICKEYBLOB pub = pubOf(skf, o.con, TRUE);
  EXPECT_EQ(ULONG(pub.BitLen), 256u);
  const Bytes data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};

  for (bool withZ : {true, false}) {
    HANDLE hash = nullptr;
    // With Z, the key hashes the Z of the public key and default ID ahead of the data; without it,
    // the ID pointer is still passed, but with length 0 and no public key, which gives plain SM3.
    ASSERT_EQ(skf.SKF_DigestInit(o.dev, SGD_SM3, withZ ? &pub : nullptr,
                                 reinterpret_cast<unsigned char*>(const_cast<char*>(oracle::kDefaultId)),
                                 withZ ? 16 : 0, &hash),
              SAR_OK);
    BYTE digest[32];
    ULONG len = sizeof digest;
    ASSERT_EQ(skf.SKF_Digest(hash, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), digest, &len),
              SAR_OK);
    EXPECT_EQ(skf.SKF_CloseHandle(hash), SAR_OK);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(skf.SKF_ECCSignData(o.con, digest, 32, &sig), SAR_OK);
    // With Z, OpenSSL recomputes Z from the certificate's key and the same ID; without it, the
    // digest must equal plain SM3 of the data.
    if (withZ)
      EXPECT_TRUE(oracle::sm2VerifyData(certKey.get(), data, oracle::kDefaultId, sig));
    else
      EXPECT_EQ(Bytes(digest, digest + 32), oracle::sm3(data));
    // Both digests also verify as ready digests, the form the key signs.
    EXPECT_TRUE(oracle::sm2VerifyDigest(certKey.get(), Bytes(digest, digest + 32), sig));
    EXPECT_EQ(skf.SKF_ECCVerify(o.dev, &pub, digest, 32, &sig), SAR_OK);
    // Flipping the lowest bit of s must make the key's own verification fail.
    sig.s[63] ^= 1;
    EXPECT_NE(skf.SKF_ECCVerify(o.dev, &pub, digest, 32, &sig), SAR_OK);
  }
  BYTE digest[31] = {};
  ECCSIGNATUREBLOB sig;
  // Only 32-byte digests are signed.
  EXPECT_EQ(skf.SKF_ECCSignData(o.con, digest, 31, &sig), SAR_INDATALENERR);
}

TEST_F(SoftKey, OpenSslCipherTextsDecryptAndOwnCipherTextsRoundTrip) {
  Open o(skf, "KEY1");
  ASSERT_EQ(o.rc, SAR_OK);
  oracle::PKey exch = oracle::publicKeyOfCert(certOf(skf, o.con, FALSE));
  ASSERT_TRUE(exch);
  const Bytes plain = {'h', 'e', 'l', 'l', 'o', ' ', 's', 'm', '2'};
  // OpenSSL encrypts to the exchange certificate's key, and its DER result is recast as the key's
  // cipher blob.
  Bytes blob = oracle::sm2EncryptToBlob(exch.get(), plain);
  ASSERT_FALSE(blob.empty());
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  ULONG len = 0;
  // Decryption needs the user login, even for a size query.
  EXPECT_EQ(skf.SKF_ECCDecrypt(o.con, cipher, nullptr, &len), SAR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(o.login(), SAR_OK);
  // A null buffer returns the plaintext length, 9.
  ASSERT_EQ(skf.SKF_ECCDecrypt(o.con, cipher, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, plain.size());
  Bytes out(len);
  // SKF_PrvKeyDecrypt with the exchange key spec decrypts the same blob.
  ASSERT_EQ(skf.SKF_PrvKeyDecrypt(o.con, SKF_KEYSPEC_EXCHANGE, cipher, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, plain);
  // A changed C3 hash must make decryption fail.
  cipher->HASH[0] ^= 1;
  len = static_cast<ULONG>(out.size());
  EXPECT_NE(skf.SKF_ECCDecrypt(o.con, cipher, out.data(), &len), SAR_OK);

  // The key's own encryption, in the blob the middleware allocates.
  ECCPUBLICKEYBLOB pub = pubOf(skf, o.con, FALSE);
  // Sized as the middleware sizes it: the header plus 9 bytes of C2.
  Bytes mine(SKF_ECCCIPHERBLOB_SIZE(plain.size()));
  auto* c2 = reinterpret_cast<ECCCIPHERBLOB*>(mine.data());
  ASSERT_EQ(skf.SKF_ExtECCEncrypt(o.dev, &pub, const_cast<BYTE*>(plain.data()), static_cast<ULONG>(plain.size()), c2),
            SAR_OK);
  // C2 is as long as the plaintext.
  EXPECT_EQ(ULONG(c2->CipherLen), plain.size());
  len = static_cast<ULONG>(out.size());
  ASSERT_EQ(skf.SKF_ECCDecrypt(o.con, c2, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, plain);
}

TEST_F(SoftKey, EnvelopedKeyPairBecomesTheExchangeKey) {
  Open o(skf, "KEY1");
  ASSERT_EQ(o.rc, SAR_OK);
  ASSERT_EQ(o.login(), SAR_OK);
  oracle::PKey signPub = oracle::publicKeyOfCert(certOf(skf, o.con, TRUE));
  oracle::PKey pair = oracle::newSm2Key();
  Bytes symKey(16, 0x5A);
  // The new pair's 32-byte private scalar is SM4-ECB encrypted without padding (two blocks) under
  // symKey.
  Bytes encPriv = oracle::sm4(EVP_sm4_ecb(), true, symKey, {}, oracle::sm2Scalar(pair.get()), false);
  // symKey itself is wrapped for the container's signing key, whose private half the import uses
  // to unwrap it.
  Bytes wrapped = oracle::sm2EncryptToBlob(signPub.get(), symKey);

  // The right-aligned fields: the encrypted scalar goes in bytes 32 to 63 of cbEncryptedPriKey and
  // the public point in the low halves of its coordinate fields.
  Bytes envBytes(SKF_ENVELOPEDKEYBLOB_SIZE(16), 0);
  auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(envBytes.data());
  blob->Version = 1;
  blob->ulSymmAlgID = SGD_SM4_ECB;
  blob->ulBits = 256;
  std::memcpy(blob->cbEncryptedPriKey + 32, encPriv.data(), 32);
  Bytes point = oracle::sm2Point(pair.get());
  blob->PubKey.BitLen = 256;
  std::memcpy(blob->PubKey.XCoordinate + 32, point.data(), 32);
  std::memcpy(blob->PubKey.YCoordinate + 32, point.data() + 32, 32);
  // The wrapped key's blob, header plus a 16-byte C2, fills ECCCipherBlob, which
  // SKF_ENVELOPEDKEYBLOB_SIZE(16) made room for.
  std::memcpy(&blob->ECCCipherBlob, wrapped.data(), wrapped.size());

  // A public key that does not belong to the private key is refused.
  blob->PubKey.YCoordinate[63] ^= 1;
  EXPECT_NE(skf.SKF_ImportECCKeyPair(o.con, blob), SAR_OK);
  // Restored, so the second import sees the matching point.
  blob->PubKey.YCoordinate[63] ^= 1;
  ASSERT_EQ(skf.SKF_ImportECCKeyPair(o.con, blob), SAR_OK);
  // The exchange public key is now the imported one, bit for bit.
  ECCPUBLICKEYBLOB now = pubOf(skf, o.con, FALSE);
  EXPECT_EQ(0, std::memcmp(&now, &blob->PubKey, sizeof now));
  const Bytes plain = {1, 2, 3};
  // Ciphertext made by OpenSSL for the new pair decrypts with the key's exchange key.
  Bytes c = oracle::sm2EncryptToBlob(pair.get(), plain);
  Bytes out(3);
  ULONG len = 3;
  ASSERT_EQ(skf.SKF_ECCDecrypt(o.con, reinterpret_cast<ECCCIPHERBLOB*>(c.data()), out.data(), &len), SAR_OK);
  EXPECT_EQ(out, plain);
}

TEST_F(SoftKey, Sm4AndSm3KnownAnswers) {
  Open o(skf, "KEY1", nullptr);
  ASSERT_EQ(o.rc, SAR_OK);
  // The key also serves as the plaintext, one block long.
  Bytes key = oracle::unhex("0123456789abcdeffedcba9876543210");
  HANDLE h = nullptr;
  ASSERT_EQ(skf.SKF_SetSymmKey(o.dev, key.data(), SGD_SM4_ECB, &h), SAR_OK);
  ASSERT_EQ(skf.SKF_EncryptInit(h, params(SKF_PADDING_NONE)), SAR_OK);
  BYTE out[32];
  ULONG len = sizeof out;
  ASSERT_EQ(skf.SKF_Encrypt(h, key.data(), 16, out, &len), SAR_OK);
  // The expected value is a fixed answer for this key encrypting itself.
  EXPECT_EQ(Bytes(out, out + len), oracle::unhex("681edf34d206965e86b3e94f536e4246"));
  ASSERT_EQ(skf.SKF_DecryptInit(h, params(SKF_PADDING_NONE)), SAR_OK);
  BYTE back[16];
  len = sizeof back;
  ASSERT_EQ(skf.SKF_Decrypt(h, out, 16, back, &len), SAR_OK);
  EXPECT_EQ(Bytes(back, back + 16), key);
  // Encryption is initialised again for the length check after the decryption.
  ASSERT_EQ(skf.SKF_EncryptInit(h, params(SKF_PADDING_NONE)), SAR_OK);
  len = sizeof out;
  // 15 bytes cannot make a whole block without padding.
  EXPECT_EQ(skf.SKF_Encrypt(h, key.data(), 15, out, &len), SAR_INDATALENERR);
  EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);

  HANDLE hash = nullptr;
  ASSERT_EQ(skf.SKF_DigestInit(o.dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
  BYTE abc[] = {'a', 'b', 'c'};
  // abc fed as 1 byte and then 2 bytes must hash as one piece would.
  ASSERT_EQ(skf.SKF_DigestUpdate(hash, abc, 1), SAR_OK);
  ASSERT_EQ(skf.SKF_DigestUpdate(hash, abc + 1, 2), SAR_OK);
  len = 16;
  // A 16-byte buffer is refused with 32 written back; the refusal does not finish the digest, so
  // the next call still succeeds.
  EXPECT_EQ(skf.SKF_DigestFinal(hash, out, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 32u);
  ASSERT_EQ(skf.SKF_DigestFinal(hash, out, &len), SAR_OK);
  EXPECT_EQ(Bytes(out, out + 32), oracle::unhex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
  // Final ends the digest, so updating it afterwards is refused.
  EXPECT_EQ(skf.SKF_DigestUpdate(hash, abc, 1), SAR_NOTINITIALIZEERR);
  EXPECT_EQ(skf.SKF_CloseHandle(hash), SAR_OK);
}

// The PIN hash must stay bit for bit what OpenSSL's PBKDF2 gives, or stored
// keys stop accepting their PINs.
TEST(PinHash, MatchesOpenSslPbkdf2AndAcceptsStoredHashes) {
  struct Case {
    std::string pass;
    size_t saltLen;
    unsigned iterations;
    size_t outLen;
  };
  const Case cases[] = {
      {"123456", 16, softskf::crypto::kPinIterations, softskf::crypto::kPinHashSize},  // what stores hold
      {"", 16, softskf::crypto::kPinIterations, 32},
      {"password", 0, 1, 32},
      {"password", 8, 2, 20},
      {"pin", 55, 3, 33},                        // salt and block index fill the first block exactly
      {"pin", 56, 3, 64},                        // and spill into a second one; two output blocks
      {std::string(64, 'k'), 16, 5, 32},         // key as long as a block
      {std::string(65, 'k'), 16, 5, 70},         // key hashed first; three output blocks
      {std::string("a\0b", 3), 16, 1000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pass " << c.pass.size() << " salt " << c.saltLen << " iter "
                                    << c.iterations << " out " << c.outLen);
    Bytes salt(c.saltLen);
    // Salt bytes follow i * 37 + 11 modulo 256.
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 37 + 11);
    Bytes want(c.outLen);
    // OpenSSL's result is the expected answer for each case.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.pass.data(), static_cast<int>(c.pass.size()), salt.data(),
                                static_cast<int>(salt.size()), static_cast<int>(c.iterations), EVP_sha256(),
                                static_cast<int>(want.size()), want.data()),
              1);
    softskf::Secret got = softskf::crypto::pbkdf2Sha256(reinterpret_cast<const uint8_t*>(c.pass.data()),
                                                         c.pass.size(), salt.data(), salt.size(),
                                                         c.iterations, c.outLen);
    EXPECT_EQ(Bytes(got.begin(), got.end()), want);
  }
  // Zero iterations give an empty secret rather than the 32 bytes asked for.
  EXPECT_TRUE(softskf::crypto::pbkdf2Sha256(nullptr, 0, nullptr, 0, 0, 32).empty());

  // A PIN hash as stores already hold it still matches the right PIN only.
  softskf::Pin stored;
  stored.salt.assign(16, 0x5a);
  stored.hash.assign(32, 0);
  // A hash made directly by OpenSSL with 2048 iterations and a 16-byte salt must be accepted by
  // Pin::matches.
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("246810", 6, stored.salt.data(), 16, 2048, EVP_sha256(), 32, stored.hash.data()), 1);
  EXPECT_TRUE(stored.matches("246810"));
  EXPECT_FALSE(stored.matches("246811"));
  // The empty PIN is refused too.
  EXPECT_FALSE(stored.matches(""));
}

// A right PIN is remembered for a while, as an HMAC of the PIN with the salt
// and hash it matched: only that PIN of that very hash is known without the
// derivation, and whatever may have changed the PIN forgets it.
TEST(PinMemo, KnowsOnlyTheLastRightPinOfItsHashForAWhile) {
  namespace memo = softskf::pinmemo;
  // Two PINs set to the same text, which the third miss below needs to hold different salts and
  // hashes.
  softskf::Pin a, b;
  ASSERT_TRUE(a.set("123456"));
  ASSERT_TRUE(b.set("123456"));
  ASSERT_TRUE(a.matches("123456"));
  const long long t = memo::nowMs();
  // The successful match just above recorded the memo, so it recalls at time t.
  EXPECT_TRUE(memo::recalls(a.salt, a.hash, "123456", t));
  struct Miss {
    const char* what;
    const softskf::Pin& pin;
    const char* text;
    long long at;
  };
  const Miss misses[] = {
      {"another PIN", a, "123457", t},
      {"a shorter PIN", a, "12345", t},
      {"the same PIN under another salt and hash", b, "123456", t},
      {"past its lifetime", a, "123456", t + memo::kLifetimeMs + 1000},
      {"a clock that went back", a, "123456", t - memo::kLifetimeMs},
  };
  for (const Miss& m : misses) EXPECT_FALSE(memo::recalls(m.pin.salt, m.pin.hash, m.text, m.at)) << m.what;

  // A hash no derivation gives: only the memo can make it match, so a match
  // shows the memo was asked instead of the derivation.
  softskf::Pin odd;
  odd.salt.assign(16, 1);
  odd.hash.assign(32, 2);
  memo::keep(odd.salt, odd.hash, "999999");
  EXPECT_TRUE(odd.matches("999999"));
  EXPECT_FALSE(odd.matches("999998"));  // a wrong PIN takes the derivation and ends the memo
  EXPECT_FALSE(odd.matches("999999"));

  softskf::fixture::TempStore env;
  std::string err;
  ASSERT_TRUE(softskf::fixture::createDevice(env.storeDir(), keySpec("K"), &err)) << err;
  softskf::Store store(env.storeDir());
  // Each forgetter must end a's memo, although b's PIN and the device K are unrelated to a.
  const std::function<void()> forgetters[] = {
      [&] { ASSERT_TRUE(b.set("654321")); },                   // any PIN set anew: change, unblock
      [&] { ASSERT_TRUE(store.get("K")); },                    // a device file read afresh
      [&] { ASSERT_EQ(store.remove("K"), uint32_t(SAR_OK)); },  // a device removed
  };
  for (size_t i = 0; i < std::size(forgetters); ++i) {
    // Each round matches again, since the previous forgetter ended the memo.
    ASSERT_TRUE(a.matches("123456"));
    ASSERT_TRUE(memo::recalls(a.salt, a.hash, "123456")) << i;
    forgetters[i]();
    EXPECT_FALSE(memo::recalls(a.salt, a.hash, "123456")) << i;
  }
}

// A PIN changed by another process: the PIN this one remembered is refused.
TEST_F(SoftKey, APinChangedElsewhereEndsTheRememberedOne) {
  {
    Open o(skf, "KEY1");
    ASSERT_EQ(o.rc, SAR_OK);
    ASSERT_EQ(o.login(), SAR_OK);
    // The second login can be answered from what the first one left in the memo.
    ASSERT_EQ(o.login(), SAR_OK);
  }
  std::string err;
  // The device is recreated in the store with another user PIN, as a change by another process
  // would leave it.
  ASSERT_TRUE(softskf::fixture::deleteDevice(env.storeDir(), "KEY1", &err)) << err;
  softskf::fixture::DeviceSpec device = keySpec("KEY1");
  device.userPin = "444444";
  ASSERT_TRUE(softskf::fixture::createDevice(env.storeDir(), device, &err)) << err;
  Open o(skf, "KEY1", "APP", nullptr);
  ASSERT_EQ(o.rc, SAR_OK);
  ULONG retry = 0;
  // The remembered PIN counts as a wrong try, leaving five.
  EXPECT_EQ(skf.SKF_VerifyPIN(o.app, USER_TYPE, const_cast<char*>(kUserPin), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 5u);
  EXPECT_EQ(o.login("444444"), SAR_OK);
}

TEST_F(SoftKey, SessionKeyFromTheExchangeKeyStreamsSm4WithPadding) {
  Open o(skf, "KEY1");
  ASSERT_EQ(o.rc, SAR_OK);
  ASSERT_EQ(o.login(), SAR_OK);
  oracle::PKey exch = oracle::publicKeyOfCert(certOf(skf, o.con, FALSE));
  Bytes fileKey = oracle::unhex("00112233445566778899aabbccddeeff");
  // OpenSSL wraps the 16-byte file key for the exchange key; the import unwraps it.
  Bytes wrapped = oracle::sm2EncryptToBlob(exch.get(), fileKey);
  Bytes plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  // CBC starts from an all-zero IV.
  Bytes iv(16, 0);
  for (const auto& m : sm4Modes(iv)) {
    HANDLE key = nullptr;
    ASSERT_EQ(skf.SKF_ImportSessionKey(o.con, m.alg, wrapped.data(), static_cast<ULONG>(wrapped.size()), &key),
              SAR_OK);
    // OpenSSL with padding over the whole 1000 bytes gives the expected stream.
    Bytes expect = oracle::sm4(m.cipher, true, fileKey, m.iv, plain, true);
    // Encrypt in uneven steps; a short buffer or a size query leaves the
    // stream where it was.
    ASSERT_EQ(skf.SKF_EncryptInit(key, params(SKF_PADDING_PKCS5, m.iv)), SAR_OK);
    Bytes got;
    size_t pos = 0;
    // The steps add up to 1000 bytes; a 5-byte step fills no whole block, so need can be 0, and
    // then the short-buffer call is skipped.
    for (size_t step : {5u, 100u, 11u, 300u, 584u}) {
      // 1056 bytes hold the largest step's output with room to spare.
      BYTE buf[1056];
      ULONG len = 0;
      ASSERT_EQ(skf.SKF_EncryptUpdate(key, &plain[pos], static_cast<ULONG>(step), nullptr, &len), SAR_OK);
      ULONG need = len;
      if (need) {
        len = need - 1;
        ASSERT_EQ(skf.SKF_EncryptUpdate(key, &plain[pos], static_cast<ULONG>(step), buf, &len), SAR_BUFFER_TOO_SMALL);
      }
      len = sizeof buf;
      ASSERT_EQ(skf.SKF_EncryptUpdate(key, &plain[pos], static_cast<ULONG>(step), buf, &len), SAR_OK);
      EXPECT_EQ(len, need);
      got.insert(got.end(), buf, buf + len);
      pos += step;
    }
    BYTE tail[1056];
    // 1000 bytes are 62 blocks and 8 bytes; those 8 plus 8 bytes of padding make the final 16,
    // 1008 bytes in all.
    ULONG len = sizeof tail;
    ASSERT_EQ(skf.SKF_EncryptFinal(key, tail, &len), SAR_OK);
    EXPECT_EQ(len, 16u);  // the held-back tail and its padding
    got.insert(got.end(), tail, tail + len);
    EXPECT_EQ(got, expect) << m.alg;

    ASSERT_EQ(skf.SKF_DecryptInit(key, params(SKF_PADDING_PKCS5, m.iv)), SAR_OK);
    Bytes back;
    // The 1008 bytes go in as one chunk of at most 1024; longer streams would be split.
    for (size_t off = 0; off < got.size(); off += 1024) {
      size_t n = std::min<size_t>(1024, got.size() - off);
      len = sizeof tail;
      ASSERT_EQ(skf.SKF_DecryptUpdate(key, &got[off], static_cast<ULONG>(n), tail, &len), SAR_OK);
      back.insert(back.end(), tail, tail + len);
    }
    len = sizeof tail;
    ASSERT_EQ(skf.SKF_DecryptFinal(key, tail, &len), SAR_OK);
    back.insert(back.end(), tail, tail + len);
    EXPECT_EQ(back, plain);

    // A damaged last block fails the padding check.
    Bytes bad = got;
    // Changing the last byte garbles the last decrypted block, so its padding no longer checks.
    bad.back() ^= 0x55;
    ASSERT_EQ(skf.SKF_DecryptInit(key, params(SKF_PADDING_PKCS5, m.iv)), SAR_OK);
    Bytes sink(bad.size());
    len = static_cast<ULONG>(sink.size());
    // One-shot decryption reports the bad padding as SAR_DECRYPTPADERR.
    EXPECT_EQ(skf.SKF_Decrypt(key, bad.data(), static_cast<ULONG>(bad.size()), sink.data(), &len),
              SAR_DECRYPTPADERR);
    EXPECT_EQ(skf.SKF_CloseHandle(key), SAR_OK);
  }
  ASSERT_EQ(skf.SKF_ClearSecureState(o.app), SAR_OK);
  HANDLE key = nullptr;
  // Importing a session key needs the user login.
  EXPECT_EQ(skf.SKF_ImportSessionKey(o.con, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()), &key),
            SAR_USER_NOT_LOGGED_IN);
}

// Steps run straight into the caller's buffer, which may be the input
// itself; a step refused for a short buffer first must leave the stream (and
// its chaining value) where it was.
TEST_F(SoftKey, StepsIntoTheCallersBufferMatchOpenSsl) {
  Open o(skf, "KEY1", nullptr);
  ASSERT_EQ(o.rc, SAR_OK);
  Bytes key = oracle::unhex("0123456789abcdeffedcba9876543210");
  // 3120 bytes, a multiple of 16, so neither direction needs padding.
  Bytes plain(3 * 1024 + 48);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 1);
  // For 1000 bytes, 992 come out and 8 are held; then 72 plus those 8 give 80 out, more than that
  // step's input, so that step writes to a separate buffer; the last two steps give 1024 each.
  struct Step {
    ULONG size;
    bool inPlace;  // only where the output is no longer than the input
  } steps[] = {{1000, true}, {72, false}, {1024, true}, {1024, true}};
  for (const auto& m : sm4Modes(oracle::unhex("000102030405060708090a0b0c0d0e0f"))) {
    HANDLE h = nullptr;
    ASSERT_EQ(skf.SKF_SetSymmKey(o.dev, key.data(), m.alg, &h), SAR_OK);
    for (bool enc : {true, false}) {
      SCOPED_TRACE(std::to_string(m.alg) + (enc ? " encrypt" : " decrypt"));
      // Decryption starts from OpenSSL's unpadded ciphertext of the same plaintext.
      Bytes in = enc ? plain : oracle::sm4(m.cipher, true, key, m.iv, plain, false);
      Bytes expect = oracle::sm4(m.cipher, enc, key, m.iv, in, false);
      // Function pointers from the loaded library let one loop drive both directions.
      auto init = enc ? skf.SKF_EncryptInit : skf.SKF_DecryptInit;
      auto update = enc ? skf.SKF_EncryptUpdate : skf.SKF_DecryptUpdate;
      auto finish = enc ? skf.SKF_EncryptFinal : skf.SKF_DecryptFinal;
      ASSERT_EQ(init(h, params(SKF_PADDING_NONE, m.iv)), SAR_OK);
      Bytes got;
      size_t pos = 0;
      for (const Step& step : steps) {
        BYTE apart[1056];
        // In place, the step's output overwrites the very input it reads.
        BYTE* out = step.inPlace ? &in[pos] : apart;
        ULONG len = 0;
        ASSERT_EQ(update(h, &in[pos], step.size, nullptr, &len), SAR_OK);
        ULONG need = len;
        // Every step here has output, so need - 1 is a real short buffer.
        len = need - 1;
        ASSERT_EQ(update(h, &in[pos], step.size, out, &len), SAR_BUFFER_TOO_SMALL);
        // The refused call wrote need back into len, so this call reuses it; its output must still
        // match OpenSSL's stream.
        ASSERT_EQ(update(h, &in[pos], step.size, out, &len), SAR_OK);
        EXPECT_EQ(len, need);
        got.insert(got.end(), out, out + len);
        pos += step.size;
      }
      // With no padding and nothing held back, final writes 0 bytes.
      ULONG len = 16;
      BYTE none[16];
      ASSERT_EQ(finish(h, none, &len), SAR_OK);
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(got, expect);
    }
    EXPECT_EQ(skf.SKF_CloseHandle(h), SAR_OK);
  }
}

namespace {
// RSAPRIVATEKEYBLOB of an OpenSSL RSA key, numbers right-aligned.
RSAPRIVATEKEYBLOB rsaBlob(EVP_PKEY* k) {
  // Each number is written right-aligned into its fixed field: 256 bytes for n and d, 128 for the
  // primes and CRT values, 4 for e; a 1024-bit key's n fills the low 128 bytes of Modulus.
  RSAPRIVATEKEYBLOB b{};
  b.AlgID = SGD_RSA;
  b.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(k));
  struct F {
    const char* name;
    BYTE* field;
    int size;
  } fields[] = {{OSSL_PKEY_PARAM_RSA_N, b.Modulus, 256},          {OSSL_PKEY_PARAM_RSA_E, b.PublicExponent, 4},
                {OSSL_PKEY_PARAM_RSA_D, b.PrivateExponent, 256},  {OSSL_PKEY_PARAM_RSA_FACTOR1, b.Prime1, 128},
                {OSSL_PKEY_PARAM_RSA_FACTOR2, b.Prime2, 128},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, b.Prime1Exponent, 128},
                {OSSL_PKEY_PARAM_RSA_EXPONENT2, b.Prime2Exponent, 128},
                {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b.Coefficient, 128}};
  for (auto& f : fields) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k, f.name, &bn);
    BN_bn2binpad(bn, f.field, f.size);
    BN_clear_free(bn);
  }
  return b;
}

// Rebuilds an RSA public key from the blob's 256-byte modulus and 4-byte exponent, whose leading
// zeros BN_bin2bn drops, and encrypts with PKCS#1 v1.5 padding; 512 bytes leave room for any
// modulus the blob holds.
Bytes rsaEncrypt(const RSAPUBLICKEYBLOB& pub, const Bytes& in) {
  BIGNUM* n = BN_bin2bn(pub.Modulus, 256, nullptr);
  BIGNUM* e = BN_bin2bn(pub.PublicExponent, 4, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(enc);
  EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING);
  size_t len = 512;
  Bytes out(len);
  EVP_PKEY_encrypt(enc, out.data(), &len, in.data(), in.size());
  out.resize(len);
  EVP_PKEY_CTX_free(enc);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return out;
}
}  // namespace

TEST_F(SoftKey, RsaKeyPairsAreGeneratedAndImported) {
  Open o(skf, "KEY1", "APP", nullptr);
  ASSERT_EQ(o.rc, SAR_OK);
  ASSERT_EQ(o.login(), SAR_OK);
  HCONTAINER con = nullptr;
  ASSERT_EQ(skf.SKF_CreateContainer(o.app, const_cast<char*>("RSA"), &con), SAR_OK);
  RSAPUBLICKEYBLOB pub{};
  // 1000 bits is refused as a modulus length.
  EXPECT_EQ(skf.SKF_GenRSAKeyPair(con, 1000, &pub), SAR_MODULUSLENERR);
  ASSERT_EQ(skf.SKF_GenRSAKeyPair(con, 1024, &pub), SAR_OK);
  EXPECT_EQ(ULONG(pub.BitLen), 1024u);
  // The public exponent is 65537 in 4 big-endian bytes.
  EXPECT_EQ(Bytes(pub.PublicExponent, pub.PublicExponent + 4), (Bytes{0, 1, 0, 1}));
  ULONG type = 0;
  ASSERT_EQ(skf.SKF_GetContainerType(con, &type), SAR_OK);
  EXPECT_EQ(type, static_cast<ULONG>(CONTAINER_TYPE_RSA));

  // Exchange pair: its blob under a session key that the signing key wraps;
  // the import names SM1, which this key runs as SM4.
  oracle::PKey pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  RSAPRIVATEKEYBLOB blob = rsaBlob(pair.get());
  Bytes session(16, 0x33);
  // The whole private key blob is SM4-ECB encrypted with padding under the session key.
  Bytes enc = oracle::sm4(EVP_sm4_ecb(), true, session, {},
                          Bytes(reinterpret_cast<uint8_t*>(&blob), reinterpret_cast<uint8_t*>(&blob) + sizeof blob), true);
  // The session key is wrapped for the container's signing key, the pair just generated.
  Bytes wrapped = rsaEncrypt(pub, session);
  ASSERT_EQ(skf.SKF_ImportRSAKeyPair(con, SGD_SM1_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()), enc.data(),
                                     static_cast<ULONG>(enc.size())),
            SAR_OK);
  RSAPUBLICKEYBLOB exch{};
  ULONG len = sizeof exch;
  ASSERT_EQ(skf.SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&exch), &len), SAR_OK);
  // The exported exchange modulus is the imported one.
  EXPECT_EQ(0, std::memcmp(exch.Modulus, blob.Modulus, 256));
  // A session key wrapped for that exchange key imports.
  Bytes fileKey(16, 0x77);
  // Wrapped with PKCS#1 v1.5 for the exchange key, so a successful import shows the key unwraps
  // with the imported private key.
  Bytes w2 = rsaEncrypt(exch, fileKey);
  HANDLE key = nullptr;
  ASSERT_EQ(skf.SKF_ImportSessionKey(con, SGD_SM4_ECB, w2.data(), static_cast<ULONG>(w2.size()), &key), SAR_OK);
  EXPECT_EQ(skf.SKF_CloseHandle(key), SAR_OK);
  EXPECT_EQ(skf.SKF_CloseContainer(con), SAR_OK);
  EXPECT_EQ(skf.SKF_DeleteContainer(o.app, const_cast<char*>("RSA")), SAR_OK);
}

TEST_F(SoftKey, CertificatesAndContainersNeedTheUserForChanges) {
  Open o(skf, "KEY1", "APP", nullptr);
  ASSERT_EQ(o.rc, SAR_OK);
  HCONTAINER con = nullptr;
  char name[] = "NEW";
  // Creating a container needs the user login.
  EXPECT_EQ(skf.SKF_CreateContainer(o.app, name, &con), SAR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(o.login(), SAR_OK);
  ASSERT_EQ(skf.SKF_CreateContainer(o.app, name, &con), SAR_OK);
  ULONG type = 9, len = 0;
  ASSERT_EQ(skf.SKF_GetContainerType(con, &type), SAR_OK);
  // A new container has no keys, and its type is 0.
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(skf.SKF_ExportCertificate(con, TRUE, nullptr, &len), SAR_CERTNOTFOUNTERR);
  EXPECT_EQ(skf.SKF_ExportPublicKey(con, TRUE, nullptr, &len), SAR_KEYNOTFOUNTERR);
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(skf.SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_OK);
  ASSERT_EQ(skf.SKF_GetContainerType(con, &type), SAR_OK);
  EXPECT_EQ(type, static_cast<ULONG>(CONTAINER_TYPE_ECC));
  // Three bytes of DER header, far from a whole certificate, are stored and exported back
  // unchanged.
  BYTE cert[3] = {0x30, 0x01, 0x00};
  ASSERT_EQ(skf.SKF_ImportCertificate(con, FALSE, cert, 3), SAR_OK);
  BYTE out[8];
  len = 2;
  EXPECT_EQ(skf.SKF_ExportCertificate(con, FALSE, out, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 3u);
  len = sizeof out;
  ASSERT_EQ(skf.SKF_ExportCertificate(con, FALSE, out, &len), SAR_OK);
  EXPECT_EQ(0, std::memcmp(out, cert, 3));
  EXPECT_EQ(skf.SKF_CloseContainer(con), SAR_OK);
  // An existing container's name is refused with SAR_FILE_ALREADY_EXIST.
  EXPECT_EQ(skf.SKF_CreateContainer(o.app, name, &con), SAR_FILE_ALREADY_EXIST);
  ASSERT_EQ(skf.SKF_DeleteContainer(o.app, name), SAR_OK);
  // After deletion, opening reports the container missing.
  EXPECT_EQ(skf.SKF_OpenContainer(o.app, name, &con), SAR_KEYNOTFOUNTERR);
}

TEST_F(SoftKey, FaultInjectionFailsTheNthCallOnly) {
  // The plan names a function, which of its calls fails and the code that call returns; here it is
  // the second SKF_OpenApplication.
  skf.setFault("SKF_OpenApplication:2:0x0A000001");
  {
    Open first(skf, "KEY1", "APP", nullptr);
    EXPECT_EQ(first.rc, SAR_OK);
  }
  {
    Open second(skf, "KEY1", "APP", nullptr);
    // Open stops at the failed application, and its destructor still disconnects the device.
    EXPECT_EQ(second.rc, SAR_FAIL);
  }
  {
    Open third(skf, "KEY1", "APP", nullptr);
    // Only the named call fails; the third runs normally.
    EXPECT_EQ(third.rc, SAR_OK);
  }
  // The same by setting, for a process that cannot call the stand-in itself.
  skf.setFault(nullptr);
  // Through the store's settings, the first SKF_ConnectDev fails with the code given.
  env.setSettings({"fail=SKF_ConnectDev:1:0x0A000023"});
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(skf.SKF_ConnectDev(const_cast<char*>("KEY1"), &dev), SAR_DEVICE_REMOVED);
  ASSERT_EQ(skf.SKF_ConnectDev(const_cast<char*>("KEY1"), &dev), SAR_OK);
  // The failed connect left no handle, so only the second connection is open.
  EXPECT_EQ(skf.openHandles(), 1u);
  EXPECT_EQ(skf.SKF_DisConnectDev(dev), SAR_OK);
  // The steps of a running operation take the plan as the call before them
  // read it: written before the operation began, it reaches its steps.
  env.setSettings({"fail=SKF_EncryptUpdate:2:0x0A000001"});
  {
    Open o(skf, "KEY1", nullptr);
    ASSERT_EQ(o.rc, SAR_OK);
    BYTE k[16] = {}, in[16] = {}, out[16];
    HANDLE key = nullptr;
    ASSERT_EQ(skf.SKF_SetSymmKey(o.dev, k, SGD_SM4_ECB, &key), SAR_OK);
    ASSERT_EQ(skf.SKF_EncryptInit(key, params(SKF_PADDING_NONE)), SAR_OK);
    // The second update fails and the third succeeds on the same stream.
    for (ULONG want : {SAR_OK, SAR_FAIL, SAR_OK}) {
      ULONG len = sizeof out;
      EXPECT_EQ(skf.SKF_EncryptUpdate(key, in, 16, out, &len), want);
    }
    EXPECT_EQ(skf.SKF_CloseHandle(key), SAR_OK);
  }
  // Empty settings remove the plan before teardown.
  env.setSettings({});
}

TEST_F(SoftKey, StaleAndForeignHandlesAreRefused) {
  Open o(skf, "KEY1");
  ASSERT_EQ(o.rc, SAR_OK);
  ULONG type = 0, size = 0;
  EXPECT_EQ(skf.SKF_GetContainerType(o.app, &type), SAR_INVALIDHANDLEERR);  // an application is no container
  EXPECT_EQ(skf.SKF_EnumFiles(o.con, nullptr, &size), SAR_INVALIDHANDLEERR);
  // A device handle is not a handle that SKF_CloseHandle closes.
  EXPECT_EQ(skf.SKF_CloseHandle(o.dev), SAR_INVALIDHANDLEERR);
  int local = 0;
  // A pointer to a local variable is recognised as no handle.
  EXPECT_EQ(skf.SKF_DisConnectDev(&local), SAR_INVALIDHANDLEERR);
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(skf.SKF_ConnectDev(const_cast<char*>("KEY1"), &dev), SAR_OK);
  ASSERT_EQ(skf.SKF_DisConnectDev(dev), SAR_OK);
  // A disconnected handle is stale and refused.
  EXPECT_EQ(skf.SKF_DisConnectDev(dev), SAR_INVALIDHANDLEERR);
}
