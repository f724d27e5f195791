// SM2 encryption and decryption with the key's containers, symmetric
// ciphers with a caller's key, and random bytes from the key.
#include "ZVCipherFunction.h"

#include <cstring>
#include <string>

#include "MidLog.h"
#include "MidState.h"
#include "ZVCertFunction.h"
#include "ZVPinFunction.h"
#include "ZVSkfSession.h"
#include "zvencode.h"

using namespace mid;

namespace {

// The ECCCIPHERBLOB of a cipher form (at least 96 bytes).
std::vector<unsigned char> cipherBlobOf(const unsigned char* form, uint32_t len) {
  // Rebuilds the SKF blob from X || Y || HASH || C. For example, len 112 gives cipherLen 16 and a
  // buffer of the blob header plus 16 bytes.
  if (len < kCipherFormHeader) return {};
  ULONG cipherLen = static_cast<ULONG>(len - kCipherFormHeader);
  // Zero-initialised, so the first 32 bytes of each 64-byte coordinate field stay zero. The
  // 32-byte coordinates go in the second half, as encryptToForm reads them.
  ECCCIPHERBLOB head{};
  std::memcpy(head.XCoordinate + 32, form, 32);
  std::memcpy(head.YCoordinate + 32, form + 32, 32);
  std::memcpy(head.HASH, form + 64, 32);
  head.CipherLen = cipherLen;
  std::vector<unsigned char> buf(SKF_ECCCIPHERBLOB_HEADER_SIZE + static_cast<size_t>(cipherLen), 0);
  std::memcpy(buf.data(), &head, SKF_ECCCIPHERBLOB_HEADER_SIZE);
  std::memcpy(buf.data() + SKF_ECCCIPHERBLOB_HEADER_SIZE, form + kCipherFormHeader, cipherLen);
  return buf;
}

// SM2 encryption under the open container's public key (signFlag 0: the
// exchange key) into the cipher form; *outLen is out's capacity.
// Returns the raw SKF code, or 0x2F0000E2 / 87 of its own.
ULONG encryptToForm(SkfSession& s, const ECCPUBLICKEYBLOB& pub, const unsigned char* data, uint32_t len,
                    unsigned char* out, uint32_t* outLen) {
  // The blob buffer is sized for a cipher of len bytes. The library's CipherLen is then checked
  // against that room before anything is copied from it.
  std::vector<unsigned char> buf(SKF_ECCCIPHERBLOB_SIZE(len), 0);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
  ULONG rv = s.skf->SKF_ExtECCEncrypt(s.dev.get(), &pub, data, len, blob);
  if (rv != 0) return rv;
  ULONG cipherLen = blob->CipherLen;
  if (cipherLen > len) return SAR_FAIL;  // more than the library was given room for
  size_t need = kCipherFormHeader + cipherLen;
  // A null out makes this a size query: *outLen gets the needed length and 0 is returned. For
  // example, 16 plain bytes need 96 + 16 = 112.
  if (!out || *outLen < need) {
    *outLen = static_cast<uint32_t>(need);
    return out ? kErrBufferTooSmall : 0;
  }
  std::memcpy(out, blob->XCoordinate + 32, 32);
  std::memcpy(out + 32, blob->YCoordinate + 32, 32);
  std::memcpy(out + 64, blob->HASH, 32);
  std::memcpy(out + kCipherFormHeader, buf.data() + SKF_ECCCIPHERBLOB_HEADER_SIZE, cipherLen);
  *outLen = static_cast<uint32_t>(need);
  return 0;
}


}  // namespace

// Mode 1 encrypts; every other mode decrypts. Both modes work on the container opened by the
// key-count rule, and both verify and cache the PIN first.
uint32_t ZVSecMiddlewarePubFunc_EncDecDataSM2(uint32_t mode, const char* pin, const unsigned char* data,
                                              uint32_t len, unsigned char* out, uint32_t* outLen, uint32_t* retry) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_EncDecDataSM2");
  MLOG(zvlog::D, 0, "type IN = 0x%08x", mode);
  if (!data || !out || !outLen) return trace.done(kInvalidParameter);
  // A decrypt input shorter than the 96-byte header cannot hold X, Y and HASH.
  if (mode != 1 && len < kCipherFormHeader) return trace.done(kErrInvalidInput);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenContainer(s);
  if (rv == 0) rv = VerifyAndCachePin(s, pin, retry);
  if (rv != 0) return trace.done(rv);
  ULONG srv;
  if (mode == 1) {
    ECCPUBLICKEYBLOB pub;
    srv = ExportEccBlob(s, 0, pub);
    // A failing export is reported as kErrExportPubKey with the raw code kept as the last error.
    if (srv != 0) return trace.done(StepFailed(srv, kErrExportPubKey));
    srv = encryptToForm(s, pub, data, len, out, outLen);
    if (srv == kErrBufferTooSmall) return trace.done(kErrBufferTooSmall);
    if (srv == 0) MLOG(zvlog::D, 0, "objData OUT = %s", HexOf(out, *outLen < 128 ? *outLen : 128).c_str());
  } else {
    std::vector<unsigned char> blob = cipherBlobOf(data, len);
    ULONG n = *outLen;
    // Decrypts with the container's exchange key. n starts as out's capacity and comes back as the
    // plain length or the length needed.
    srv = s.skf->SKF_PrvKeyDecrypt(s.con.get(), SKF_KEYSPEC_EXCHANGE, reinterpret_cast<ECCCIPHERBLOB*>(blob.data()),
                                   out, &n);
    if (srv == 0 || srv == SAR_BUFFER_TOO_SMALL) *outLen = n;
    // A short plain-text buffer is reported as by every export with a capacity.
    if (srv == SAR_BUFFER_TOO_SMALL) return trace.done(StepFailed(srv, kErrBufferTooSmall));
  }
  // Not being logged in maps to kErrNeedPin for both modes. Any other failure maps to
  // kErrExtEncrypt, with the raw code as the last error.
  if (srv == kSarNotLoggedIn) return trace.done(kErrNeedPin);
  return trace.done(srv != 0 ? StepFailed(srv, kErrExtEncrypt) : 0);
}

// Unlike EncDecDataSM2, this returns raw SKF codes and uses the device's first ECC container. Only
// decrypt verifies the PIN, and the retry count from that check is dropped.
uint32_t ZVSecMiddlewarePubFunc_SM2EncDecData(const char* device, uint32_t mode, const char* pin,
                                              const unsigned char* data, uint32_t len, unsigned char* out,
                                              uint32_t* outLen) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SM2EncDecData");
  // Modes other than 1 and 2 return 0 without opening anything.
  if (mode != 1 && mode != 2) return trace.done(0);
  if (!data || !outLen) return trace.done(kInvalidParameter);
  if (mode == 2 && len < kCipherFormHeader) return trace.done(kInvalidParameter);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenSM2Container(device, s);
  if (rv != 0) return trace.done(rv);
  ULONG srv;
  if (mode == 1) {
    ECCPUBLICKEYBLOB pub;
    srv = ExportEccBlob(s, 0, pub);
    // Encrypt reaches encryptToForm even with a null out, so the call can act as a size query.
    if (srv == 0) srv = encryptToForm(s, pub, data, len, out, outLen);
  } else {
    uint32_t retry = 0;
    srv = ZVSecMiddlewarePubFunc_CheckUserPin(s.skf, s.app.get(), pin, &retry);
    if (srv == 0) {
      std::vector<unsigned char> blob = cipherBlobOf(data, len);
      ULONG n = *outLen;
      srv = s.skf->SKF_ECCDecrypt(s.con.get(), reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), out, &n);
      if (srv == 0 || srv == SAR_BUFFER_TOO_SMALL) *outLen = n;
    }
  }
  // kErrBufferTooSmall is returned without being recorded as the last error.
  if (srv != 0 && srv != kErrBufferTooSmall) SetLastError(srv);
  return trace.done(srv);
}

// The device and its SM2 container are opened before the mode is checked. So modes other than 1
// and 2 still open them, then return 0 with nothing done.
uint32_t ZVSecMiddlewarePubFunc_SymEncDecData(const char* device, uint32_t mode, uint32_t algId,
                                              const unsigned char* key, const unsigned char* data, uint32_t len,
                                              unsigned char* out, uint32_t* outLen) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_SymEncDecData");
  MLOG(zvlog::D, 0, "ulAlgId = 0x%08x", algId);
  if (!key || (!data && len) || !outLen) return trace.done(kInvalidParameter);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_OpenSM2Container(device, s);
  if (rv != 0) return trace.done(rv);
  if (mode != 1 && mode != 2) return trace.done(0);
  SkfObjHandle hKey;
  ULONG srv = s.skf->SKF_SetSymmKey(s.dev.get(), key, algId, hKey.put(s.skf));
  // The whole parameter block is zeroed, so the IV length is 0. Only the padding is set.
  BLOCKCIPHERPARAM param;
  std::memset(&param, 0, sizeof param);
  param.PaddingType = SKF_PADDING_PKCS5;
  ULONG n = *outLen;
  // A failing SetSymmKey skips both branches, because the else branch also requires srv == 0. That
  // failing code is what gets returned.
  if (srv == 0 && mode == 1) {
    srv = s.skf->SKF_EncryptInit(hKey.get(), param);
    if (srv == 0) srv = s.skf->SKF_Encrypt(hKey.get(), data, len, out, &n);
  } else if (srv == 0) {
    srv = s.skf->SKF_DecryptInit(hKey.get(), param);
    if (srv == 0) srv = s.skf->SKF_Decrypt(hKey.get(), data, len, out, &n);
  }
  // A short output buffer learns the length the library needs.
  if (srv == 0 || srv == SAR_BUFFER_TOO_SMALL) *outLen = n;
  if (srv != 0) SetLastError(srv);
  return trace.done(srv);
}

// out must hold len bytes. With one key present, its name is connected; with several, an empty
// name is passed to the connect.
uint32_t ZVSecMiddlewarePubFunc_GenRandom(unsigned char* out, uint32_t len) {
  OP_TRACE(trace, "ZVSecMiddlewarePubFunc_GenRandom");
  MLOG(zvlog::D, 0, "ZVSecMiddlewarePubFunc_GenRandom ulRandomLen  = 0x%08x", len);
  SkfSession s;
  uint32_t rv = ZVSecMiddlewarePubFunc_BindSkf(&s.skf, true);
  std::string device;
  if (rv == 0) rv = ZVSecMiddlewarePubFunc_ChooseDeviceByKeyCount(s.skf, device);
  if (rv == 0) rv = SkfConnectDevice(s, device.c_str());
  if (rv == 0) {
    ULONG srv = s.skf->SKF_GenRandom(s.dev.get(), out, len);
    if (srv != 0) {
      rv = StepFailed(srv, kErrGenRandom);
    } else {
      MLOG(zvlog::D, 0, "strlen(szNameList) %d", static_cast<int>(device.size()));
      MLOG(zvlog::D, 0, "DeviceName[%s]", device.c_str());
      // Only on success is the device handle passed on with its name for the unblock that follows.
      KeepUnblockConnection(std::move(s.dev), device);
    }
  }
  MLOG(zvlog::D, rv, "GetKeyRandom LEVEL!");
  return trace.done(rv);
}

namespace op {

// Inputs too long for a ZVCTRL_SM2_CIPHER_SIZE form are refused up front, so the fixed form buffer
// below always has room.
uint32_t ECCEncrypt(const char* pin, const unsigned char* data, uint32_t len, char* cipher, uint32_t* cipherLen,
                    uint32_t* retry) {
  if (!cipher) return kInvalidParameter;
  if (len > ZVCTRL_SM2_CIPHER_SIZE - kCipherFormHeader) return kErrInvalidInput;
  std::vector<unsigned char> form(ZVCTRL_SM2_CIPHER_SIZE);
  uint32_t formLen = ZVCTRL_SM2_CIPHER_SIZE;
  uint32_t rv = ZVSecMiddlewarePubFunc_EncDecDataSM2(1, pin, data, len, form.data(), &formLen, retry);
  if (rv != 0) {
    SetLastError(rv);
    return rv;
  }
  // The base64 text is copied together with its NUL. *cipherLen excludes the NUL.
  std::string text = zvencode::base64Lines(form.data(), formLen);
  std::memcpy(cipher, text.c_str(), text.size() + 1);
  if (cipherLen) *cipherLen = static_cast<uint32_t>(text.size());
  return 0;
}

// A null or undecodable text gives kInterfaceError, recorded as the last error. Size failures
// below return kErrInvalidInput without touching it.
uint32_t ECCDncrypt(const char* pin, const char* cipher, unsigned char* plain, uint32_t* plainLen, uint32_t* retry) {
  std::vector<uint8_t> form;
  if (!cipher || !zvencode::base64DecodePem(cipher, std::strlen(cipher), form)) {
    SetLastError(kInterfaceError);
    return kInterfaceError;
  }
  // One rule for every cipher text that cannot be a cipher form, empty ones too.
  if (form.size() < kCipherFormHeader || form.size() > ZVCTRL_SM2_CIPHER_INPUT_SIZE) return kErrInvalidInput;
  // The failing step has set the last error to its raw code.
  return ZVSecMiddlewarePubFunc_EncDecDataSM2(0, pin, form.data(), static_cast<uint32_t>(form.size()), plain,
                                              plainLen, retry);
}

}  // namespace op
