// SM2 signatures and encryption, session keys, SM4 and digests.
#include <cstring>

#include "api.h"

using namespace softskf;

namespace {

// r and s go right-aligned into the second half of their fields, and the first halves stay zero.
void toSignatureBlob(const uint8_t rs[64], ECCSIGNATUREBLOB* sig) {
  std::memset(sig, 0, sizeof *sig);
  std::memcpy(sig->r + 32, rs, 32);
  std::memcpy(sig->s + 32, rs + 32, 32);
}

bool fromSignatureBlob(const ECCSIGNATUREBLOB* sig, uint8_t rs[64]) {
  // A nonzero byte in a leading half is refused rather than dropped. sig is not checked for null
  // here; eccVerify checks it before calling verifyWith.
  for (int i = 0; i < 32; ++i)
    if (sig->r[i] || sig->s[i]) return false;
  std::memcpy(rs, sig->r + 32, 32);
  std::memcpy(rs + 32, sig->s + 32, 32);
  return true;
}

// Only the handle's kind is checked; the device behind it is not looked up.
bool validDev(DEVHANDLE h) { return handleOf<DevObj>(h, Kind::Dev) != nullptr; }

// These are the two modes SKF_SetSymmKey and SKF_ImportSessionKey accept; any other id gives
// SAR_NOTSUPPORTYETERR.
bool symmetricAlg(ULONG alg) { return alg == SGD_SM4_ECB || alg == SGD_SM4_CBC; }

// A null key, or a signature with nonzero leading halves, is a parameter error; a signature that
// does not verify gives SAR_FAIL.
uint32_t verifyWith(EVP_PKEY* key, const BYTE* data, const ECCSIGNATUREBLOB* sig) {
  uint8_t rs[64];
  if (!key || !fromSignatureBlob(sig, rs)) return SAR_INVALIDPARAMERR;
  return crypto::sm2VerifyDigest(key, data, rs) ? SAR_OK : SAR_FAIL;
}

uint32_t decryptWith(EVP_PKEY* key, const ECCCIPHERBLOB* cipher, BYTE* out, ULONG* outLen) {
  Sm2Cipher c;
  // The blob is checked before the key, so a malformed ciphertext gives SAR_INDATAERR even when
  // there is no key.
  if (!fromCipherBlob(cipher, c)) return SAR_INDATAERR;
  Secret plain;
  if (!key || !crypto::sm2Decrypt(key, c, plain)) return SAR_FAIL;
  return putBytes(plain.data(), plain.size(), out, outLen);
}

uint32_t eccVerify(DEVHANDLE hDev, const ECCPUBLICKEYBLOB* pub, const BYTE* data, ULONG len,
                   const ECCSIGNATUREBLOB* sig) {
  if (!validDev(hDev)) return SAR_INVALIDHANDLEERR;
  if (!pub || !data || !sig) return SAR_INVALIDPARAMERR;
  // SM2 here signs and verifies a precomputed 32-byte digest, not the message itself.
  if (len != 32) return SAR_INDATALENERR;
  uint8_t xy[64];
  if (!fromEccBlob(pub, xy)) return SAR_INVALIDPARAMERR;
  PKey key = crypto::sm2Public(xy);
  return verifyWith(key.get(), data, sig);
}

uint32_t containerDecrypt(HCONTAINER hContainer, ULONG keySpec, const ECCCIPHERBLOB* cipher, BYTE* out,
                          ULONG* outLen) {
  if (!cipher || !outLen) return SAR_INVALIDPARAMERR;
  // Only these two key specs are accepted; SKF_ECCDecrypt always passes the exchange one.
  if (keySpec != SKF_KEYSPEC_EXCHANGE && keySpec != SKF_KEYSPEC_SIGNATURE) return SAR_INVALIDPARAMERR;
  ConView v;
  if (uint32_t rc = viewCon(hContainer, v)) return rc;
  if (!loginOf(*v.h).user) return SAR_USER_NOT_LOGGED_IN;
  const KeyPair& k = keySpec == SKF_KEYSPEC_EXCHANGE ? v.con->exch : v.con->sign;
  // An RSA slot or an empty slot gives SAR_KEYNOTFOUNTERR.
  if (k.kind != CONTAINER_TYPE_ECC) return SAR_KEYNOTFOUNTERR;
  return decryptWith(k.key(), cipher, out, outLen);
}

// One step of a symmetric operation, committed only when its output fits.
uint32_t runCipher(HANDLE hKey, bool encrypt, const BYTE* in, ULONG n, bool final, BYTE* out, ULONG* outLen) {
  KeyObj* k = handleOf<KeyObj>(hKey, Kind::Key);
  if (!k) return SAR_INVALIDHANDLEERR;
  if ((!in && n) || !outLen) return SAR_INVALIDPARAMERR;
  if (!k->st.active || k->st.encrypt != encrypt) return SAR_NOTINITIALIZEERR;
  // On a step that is not final and has an output buffer, the data goes straight into out when out
  // is big enough and the two ranges cannot clash.
  if (!final && out) {
    // The usual step of a stream: no copy of the input or the output.
    size_t need = updateOutLen(k->st, n);
    auto from = reinterpret_cast<uintptr_t>(in), to = reinterpret_cast<uintptr_t>(out);
    // apart holds when out ends before in starts, when in ends before out starts, or when both
    // start at the same address with nothing pending. For example, in at 100 with n 32 and out at
    // 116 overlap, so the copying path below is taken.
    bool apart = to + need <= from || from + n <= to || (from == to && k->st.pending.empty());
    // If out is too short, control falls through to the copying path, which changes the state only
    // when putBytes succeeds.
    if (*outLen >= need && apart) {
      uint32_t rc = updateInto(k->key, k->sched, k->st, in, n, out);
      if (rc == SAR_OK) *outLen = static_cast<ULONG>(need);
      return rc;
    }
  }
  // The step runs on a copy of the state, so a short buffer or an error leaves the key's stream
  // where it was and the call can be repeated.
  CipherState next = k->st;
  Secret result;
  if (uint32_t rc = cipherStep(k->key, k->sched, next, in, n, final, result)) return rc;
  uint32_t rc = putBytes(result.data(), result.size(), out, outLen);
  // A null out is only a size query and never advances the state, even when putBytes returns
  // SAR_OK.
  if (rc == SAR_OK && out) k->st = next;
  return rc;
}

uint32_t initCipher(HANDLE hKey, bool encrypt, const BLOCKCIPHERPARAM& param) {
  KeyObj* k = handleOf<KeyObj>(hKey, Kind::Key);
  if (!k) return SAR_INVALIDHANDLEERR;
  // The algorithm comes from the key handle, set when the key was made; the direction comes from
  // the calling Init function.
  return cipherInit(k->st, k->alg, encrypt, param);
}

HANDLE newKey(ULONG alg, const uint8_t* key, size_t n) {
  // Key handles are not tied to any device or container.
  auto k = std::make_unique<KeyObj>();
  k->alg = alg;
  k->key = toSecret(key, n);
  return addHandle(std::move(k));
}

// Digest output: a null buffer or a short one leaves the digest running.
uint32_t finishDigest(HashObj* h, BYTE* out, ULONG* outLen) {
  // The length is written back before any check, so every return leaves *outLen holding the digest
  // size, for example 32 for SM3.
  size_t size = static_cast<size_t>(EVP_MD_CTX_get_size(h->ctx));
  ULONG have = *outLen;
  *outLen = static_cast<ULONG>(size);
  if (!out) return SAR_OK;
  // With a short buffer the digest stays active, so the caller can retry with a bigger one; for
  // example, SM3 with *outLen 16 returns SAR_BUFFER_TOO_SMALL and sets *outLen to 32.
  if (have < size) return SAR_BUFFER_TOO_SMALL;
  unsigned int len = 0;
  // Cleared before finalizing, so the hash handle is spent even if EVP_DigestFinal_ex fails.
  h->active = false;
  return EVP_DigestFinal_ex(h->ctx, out, &len) ? SAR_OK : SAR_HASHERR;
}

}  // namespace

extern "C" {

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return guarded(__func__, [&]() -> ULONG {
    if (!pbData || !pSignature) return SAR_INVALIDPARAMERR;
    // The data must be a 32-byte digest, and it is signed with the signing slot, which must hold
    // an ECC key.
    if (ulDataLen != 32) return SAR_INDATALENERR;
    ConView v;
    if (uint32_t rc = viewCon(hContainer, v)) return rc;
    if (!loginOf(*v.h).user) return SAR_USER_NOT_LOGGED_IN;
    const KeyPair& k = v.con->sign;
    if (k.kind != CONTAINER_TYPE_ECC || !k.key()) return SAR_KEYNOTFOUNTERR;
    uint8_t rs[64];
    if (!crypto::sm2SignDigest(k.key(), pbData, rs)) return SAR_FAIL;
    toSignatureBlob(rs, pSignature);
    return SAR_OK;
  });
}

ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                    PECCSIGNATUREBLOB pSignature) {
  // This entry and SKF_ExtECCVerify share eccVerify and behave the same.
  return guarded(__func__, [&]() { return eccVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                       PECCSIGNATUREBLOB pSignature) {
  return guarded(__func__, [&]() { return eccVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                     PECCSIGNATUREBLOB pSignature) {
  return guarded(__func__, [&]() -> ULONG {
    if (!validDev(hDev)) return SAR_INVALIDHANDLEERR;
    // The private scalar is read from the second half of PrivateKey.
    if (!pECCPriKeyBlob || !pbData || !pSignature || pECCPriKeyBlob->BitLen != 256) return SAR_INVALIDPARAMERR;
    if (ulDataLen != 32) return SAR_INDATALENERR;
    PKey key = crypto::sm2Private(toSecret(pECCPriKeyBlob->PrivateKey + 32, 32));
    uint8_t rs[64];
    if (!key || !crypto::sm2SignDigest(key.get(), pbData, rs)) return SAR_FAIL;
    toSignatureBlob(rs, pSignature);
    return SAR_OK;
  });
}

ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen,
                        PECCCIPHERBLOB pCipherText) {
  return guarded(__func__, [&]() -> ULONG {
    if (!validDev(hDev)) return SAR_INVALIDHANDLEERR;
    if (!pECCPubKeyBlob || !pbPlainText || !pCipherText) return SAR_INVALIDPARAMERR;
    if (ulPlainTextLen == 0) return SAR_INDATALENERR;
    uint8_t pub[64];
    if (!fromEccBlob(pECCPubKeyBlob, pub)) return SAR_INVALIDPARAMERR;
    PKey key = crypto::sm2Public(pub);
    Sm2Cipher c;
    if (!key || !crypto::sm2Encrypt(key.get(), pbPlainText, ulPlainTextLen, c)) return SAR_FAIL;
    // The caller's blob must have room for the header plus c.c2.size() bytes of Cipher.
    toCipherBlob(c, pCipherText);
    return SAR_OK;
  });
}

ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                        BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  return guarded(__func__, [&]() -> ULONG {
    if (!validDev(hDev)) return SAR_INVALIDHANDLEERR;
    if (!pECCPriKeyBlob || !pCipherText || !pulPlainTextLen || pECCPriKeyBlob->BitLen != 256)
      return SAR_INVALIDPARAMERR;
    // A bad scalar gives a null key, which decryptWith reports as SAR_FAIL after checking the
    // ciphertext blob.
    PKey key = crypto::sm2Private(toSecret(pECCPriKeyBlob->PrivateKey + 32, 32));
    return decryptWith(key.get(), pCipherText, pbPlainText, pulPlainTextLen);
  });
}

ULONG SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                        ULONG* pulPlainTextLen) {
  return guarded(__func__, [&]() { return containerDecrypt(hContainer, ulKeySpec, pCipherText, pbPlainText, pulPlainTextLen); });
}

ULONG SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  return guarded(__func__, [&]() {
    return containerDecrypt(hContainer, SKF_KEYSPEC_EXCHANGE, pCipherText, pbPlainText, pulPlainTextLen);
  });
}

ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                           HANDLE* phKey) {
  return guarded(__func__, [&]() -> ULONG {
    if (!pbWrapedData || !phKey) return SAR_INVALIDPARAMERR;
    if (!symmetricAlg(ulAlgId)) return SAR_NOTSUPPORTYETERR;
    ConView v;
    if (uint32_t rc = viewCon(hContainer, v)) return rc;
    if (!loginOf(*v.h).user) return SAR_USER_NOT_LOGGED_IN;
    // Session keys are always unwrapped with the exchange key, and its kind decides between SM2
    // and RSA.
    const KeyPair& k = v.con->exch;
    if (!k.present() || !k.key()) return SAR_KEYNOTFOUNTERR;
    Secret key;
    if (k.kind == CONTAINER_TYPE_ECC) {
      const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapedData);
      // The length check keeps CipherLen inside the caller's buffer before fromCipherBlob reads
      // Cipher; for example, with ulWrapedLen equal to the header plus 16, a CipherLen of 17 is
      // refused.
      if (ulWrapedLen < SKF_ECCCIPHERBLOB_HEADER_SIZE ||
          blob->CipherLen > ulWrapedLen - SKF_ECCCIPHERBLOB_HEADER_SIZE)
        return SAR_INDATALENERR;
      Sm2Cipher c;
      if (!fromCipherBlob(blob, c) || !crypto::sm2Decrypt(k.key(), c, key)) return SAR_INDATAERR;
    } else if (!crypto::rsaDecryptPkcs1(k.key(), pbWrapedData, ulWrapedLen, key)) {
      return SAR_RSADECERR;
    }
    // Either path must yield a 16-byte SM4 key.
    if (key.size() != 16) return SAR_INDATAERR;
    *phKey = newKey(ulAlgId, key.data(), key.size());
    return SAR_OK;
  });
}

ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  return guarded(__func__, [&]() -> ULONG {
    if (!validDev(hDev)) return SAR_INVALIDHANDLEERR;
    if (!pbKey || !phKey) return SAR_INVALIDPARAMERR;
    // Exactly 16 bytes are read from pbKey, since the call has no length parameter.
    if (!symmetricAlg(ulAlgID)) return SAR_NOTSUPPORTYETERR;
    *phKey = newKey(ulAlgID, pbKey, 16);
    return SAR_OK;
  });
}

ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return guarded(__func__, [&]() -> ULONG { return initCipher(hKey, true, EncryptParam); });
}

ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  return guarded(__func__, [&]() -> ULONG {
    // Single-shot encryption runs as one final step over all the data. The Update call passes
    // final false, and the Final call passes no data with final true.
    return runCipher(hKey, true, pbData, ulDataLen, true, pbEncryptedData, pulEncryptedLen);
  });
}

ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  return guardedStep(__func__, [&]() -> ULONG {
    return runCipher(hKey, true, pbData, ulDataLen, false, pbEncryptedData, pulEncryptedLen);
  });
}

ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  return guarded(__func__, [&]() -> ULONG {
    return runCipher(hKey, true, nullptr, 0, true, pbEncryptedData, pulEncryptedDataLen);
  });
}

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return guarded(__func__, [&]() -> ULONG { return initCipher(hKey, false, DecryptParam); });
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  return guarded(__func__, [&]() -> ULONG {
    return runCipher(hKey, false, pbEncryptedData, ulEncryptedLen, true, pbData, pulDataLen);
  });
}

ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
  return guardedStep(__func__, [&]() -> ULONG {
    return runCipher(hKey, false, pbEncryptedData, ulEncryptedLen, false, pbData, pulDataLen);
  });
}

ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  return guarded(__func__, [&]() -> ULONG {
    return runCipher(hKey, false, nullptr, 0, true, pbDecryptedData, pulDecryptedDataLen);
  });
}

ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID, ULONG ulIDLen,
                     HANDLE* phHash) {
  return guarded(__func__, [&]() -> ULONG {
    if (!validDev(hDev)) return SAR_INVALIDHANDLEERR;
    if (!phHash) return SAR_INVALIDPARAMERR;
    // Only SM3, SHA-1 and SHA-256 are offered.
    const EVP_MD* md = ulAlgID == SGD_SM3 ? EVP_sm3() : ulAlgID == SGD_SHA1 ? EVP_sha1()
                                                      : ulAlgID == SGD_SHA256 ? EVP_sha256() : nullptr;
    if (!md) return SAR_NOTSUPPORTYETERR;
    auto h = std::make_unique<HashObj>();
    h->ctx = EVP_MD_CTX_new();
    // On an early return the unique_ptr drops the half-built object, and no handle is made.
    if (!h->ctx || !EVP_DigestInit_ex(h->ctx, md, nullptr)) return SAR_HASHOBJERR;
    // With SM3, a public key and a nonempty ID, the SM2 Z value is hashed first, so the result is
    // the digest SM2 signing uses. If any of the three is missing, the result is a plain SM3
    // digest.
    if (ulAlgID == SGD_SM3 && pPubKey && pucID && ulIDLen > 0) {
      uint8_t pub[64], z[32];
      if (!fromEccBlob(pPubKey, pub)) return SAR_INVALIDPARAMERR;
      if (!crypto::sm2Z(pub, pucID, ulIDLen, z)) return SAR_INVALIDPARAMERR;
      if (!EVP_DigestUpdate(h->ctx, z, sizeof z)) return SAR_HASHERR;
    }
    *phHash = addHandle(std::move(h));
    return SAR_OK;
  });
}

ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
  return guarded(__func__, [&]() -> ULONG {
    HashObj* h = handleOf<HashObj>(hHash, Kind::Hash);
    if (!h) return SAR_INVALIDHANDLEERR;
    if ((!pbData && ulDataLen) || !pulHashLen) return SAR_INVALIDPARAMERR;
    if (!h->active) return SAR_NOTINITIALIZEERR;
    // A size query hashes nothing, and neither does a short buffer on the next line, so the data
    // is hashed exactly once when the call is repeated with room for the digest.
    if (!pbHashData) return finishDigest(h, nullptr, pulHashLen);
    if (*pulHashLen < static_cast<ULONG>(EVP_MD_CTX_get_size(h->ctx))) return finishDigest(h, pbHashData, pulHashLen);
    if (ulDataLen && !EVP_DigestUpdate(h->ctx, pbData, ulDataLen)) return SAR_HASHERR;
    return finishDigest(h, pbHashData, pulHashLen);
  });
}

ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  return guardedStep(__func__, [&]() -> ULONG {
    HashObj* h = handleOf<HashObj>(hHash, Kind::Hash);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pbData && ulDataLen) return SAR_INVALIDPARAMERR;
    if (!h->active) return SAR_NOTINITIALIZEERR;
    // A zero-length update succeeds without calling into EVP.
    return !ulDataLen || EVP_DigestUpdate(h->ctx, pbData, ulDataLen) ? SAR_OK : SAR_HASHERR;
  });
}

ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  return guarded(__func__, [&]() -> ULONG {
    HashObj* h = handleOf<HashObj>(hHash, Kind::Hash);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pulHashLen) return SAR_INVALIDPARAMERR;
    if (!h->active) return SAR_NOTINITIALIZEERR;
    return finishDigest(h, pHashData, pulHashLen);
  });
}

ULONG SKF_CloseHandle(HANDLE hHandle) {
  return guarded(__func__, [&]() -> ULONG {
    Obj* o = findHandle(hHandle);
    // Only key and hash handles are closed here; device, application and container handles have
    // their own close calls.
    if (!o || (o->kind != Kind::Key && o->kind != Kind::Hash)) return SAR_INVALIDHANDLEERR;
    closeAnyHandle(hHandle);
    return SAR_OK;
  });
}

}  // extern "C"
