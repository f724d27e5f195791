// Containers: their key pairs, certificates and public keys.
#include <cstring>

#include "api.h"

using namespace softskf;

namespace {

// Limit per application, checked in SKF_CreateContainer before a new entry is added.
constexpr size_t kMaxContainers = 8;
// Largest certificate SKF_ImportCertificate accepts, in bytes.
constexpr size_t kMaxCertLen = 8192;

// The handle keeps names, not pointers. Each later call looks the container up again by name, so
// once the container is deleted, calls through this handle return SAR_KEYNOTFOUNTERR.
HCONTAINER openCon(const AppObj& a, const std::string& name) {
  auto h = std::make_unique<ConObj>();
  h->dev = a.dev;
  h->generation = a.generation;
  h->app = a.app;
  h->con = name;
  return addHandle(std::move(h));
}

// A container turns to another key type: what it held goes.
void retype(Container& c, uint32_t type) {
  // With the same type, both key pairs and both certificates are kept; only a change of type
  // clears them.
  if (c.type == type) return;
  c.sign.clear();
  c.exch.clear();
  c.signCert.clear();
  c.exchCert.clear();
  c.type = type;
}

uint32_t publicBlob(const KeyPair& k, Bytes& out) {
  // An empty slot gives SAR_KEYNOTFOUNTERR, whichever slot the caller asked for.
  if (!k.present()) return SAR_KEYNOTFOUNTERR;
  // ECC blobs are built from the stored 64-byte raw point, while RSA blobs need the parsed key
  // from key().
  if (k.kind == CONTAINER_TYPE_ECC) {
    ECCPUBLICKEYBLOB b;
    toEccBlob(k.pub, b);
    out.assign(reinterpret_cast<uint8_t*>(&b), reinterpret_cast<uint8_t*>(&b) + sizeof b);
    return SAR_OK;
  }
  RSAPUBLICKEYBLOB b;
  if (!k.key() || !crypto::rsaPublicBlob(k.key(), b)) return SAR_FAIL;
  out.assign(reinterpret_cast<uint8_t*>(&b), reinterpret_cast<uint8_t*>(&b) + sizeof b);
  return SAR_OK;
}

// Session key of an import: unwrapped with the container's signing key and
// the private key decrypted with it in ECB mode.
uint32_t unwrapSm4(const Secret& key, const uint8_t* in, size_t n, Secret& out) {
  // The unwrapped session key must be 16 bytes and the ciphertext a nonzero multiple of 16; for
  // example, 32 bytes decrypts as two ECB blocks.
  if (key.size() != 16) return SAR_INDATAERR;
  if (n == 0 || n % 16) return SAR_INDATALENERR;
  out.assign(n, 0);
  return crypto::sm4Ecb(false, key.data(), in, n, out.data()) ? SAR_OK : SAR_FAIL;
}

}  // namespace

extern "C" {

ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  return guarded(__func__, [&]() -> ULONG {
    AppObj* h = handleOf<AppObj>(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
    if (!validName(szContainerName, kMaxContainerNameLen)) return SAR_NAMELENERR;
    // Login is checked on the handle before the store is touched, so a caller who is not logged in
    // changes nothing.
    if (!loginOf(*h).user) return SAR_USER_NOT_LOGGED_IN;
    uint32_t rc = updateApp(hApplication, [&](Device&, Application& a, bool& changed) -> uint32_t {
      // Runs against the stored application, so the duplicate and count checks see the current
      // container list, not an earlier view.
      if (a.container(szContainerName)) return SAR_FILE_ALREADY_EXIST;
      if (a.containers.size() >= kMaxContainers) return SAR_REACH_MAX_CONTAINER_COUNT;
      a.containers.emplace_back();
      a.containers.back().name = szContainerName;
      changed = true;
      return SAR_OK;
    });
    // A handle is opened only after the container was added, so a failed create leaves
    // *phContainer untouched.
    if (rc == SAR_OK) *phContainer = openCon(*h, szContainerName);
    return rc;
  });
}

ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  return guarded(__func__, [&]() -> ULONG {
    AppObj* h = handleOf<AppObj>(hApplication, Kind::App);
    if (!h) return SAR_INVALIDHANDLEERR;
    // No validName check is made here: any name is looked up, and an unknown one gives
    // SAR_KEYNOTFOUNTERR.
    if (!szContainerName) return SAR_INVALIDPARAMERR;
    if (!loginOf(*h).user) return SAR_USER_NOT_LOGGED_IN;
    return updateApp(hApplication, [&](Device&, Application& a, bool& changed) -> uint32_t {
      for (auto it = a.containers.begin(); it != a.containers.end(); ++it) {
        if (it->name == szContainerName) {
          // Handles still open on this container stay registered, but their later lookups by name
          // fail.
          a.containers.erase(it);
          changed = true;
          return SAR_OK;
        }
      }
      return SAR_KEYNOTFOUNTERR;
    });
  });
}

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  return guarded(__func__, [&]() -> ULONG {
    // Opening needs no login; it only resolves the application and requires the name to exist.
    if (!szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
    AppView v;
    if (uint32_t rc = viewApp(hApplication, v)) return rc;
    for (const auto& c : v.app->containers) {
      if (c.name == szContainerName) {
        *phContainer = openCon(*v.h, c.name);
        return SAR_OK;
      }
    }
    return SAR_KEYNOTFOUNTERR;
  });
}

ULONG SKF_CloseContainer(HCONTAINER hContainer) {
  return guarded(__func__, [&]() -> ULONG {
    return closeHandle(hContainer, Kind::Con) ? SAR_OK : SAR_INVALIDHANDLEERR;
  });
}

ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  return guarded(__func__, [&]() -> ULONG {
    AppView v;
    if (uint32_t rc = viewApp(hApplication, v)) return rc;
    std::vector<std::string> names;
    for (const auto& c : v.app->containers) names.push_back(c.name);
    // Names come in stored order, which is creation order, since new containers are appended and
    // erase keeps the rest in order.
    return putNames(names, szContainerName, pulSize);
  });
}

ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  return guarded(__func__, [&]() -> ULONG {
    if (!pulContainerType) return SAR_INVALIDPARAMERR;
    ConView v;
    if (uint32_t rc = viewCon(hContainer, v)) return rc;
    *pulContainerType = v.con->type;
    return SAR_OK;
  });
}

ULONG SKF_GetConProperty(HCONTAINER hContainer, ULONG* pulConProperty) {
  return guarded(__func__, [&]() -> ULONG {
    if (!pulConProperty) return SAR_INVALIDPARAMERR;
    ConView v;
    if (uint32_t rc = viewCon(hContainer, v)) return rc;
    // Bit 1 is the signing key, 2 the exchange key, 4 the signing certificate and 8 the exchange
    // certificate; for example, a signing key with its certificate gives 1|4 = 5.
    const Container& c = *v.con;
    *pulConProperty = (c.sign.present() ? 1u : 0u) | (c.exch.present() ? 2u : 0u) | (c.signCert.empty() ? 0u : 4u) |
                      (c.exchCert.empty() ? 0u : 8u);
    return SAR_OK;
  });
}

ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
  return guarded(__func__, [&]() -> ULONG {
    ConObj* h = handleOf<ConObj>(hContainer, Kind::Con);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pbCert || ulCertLen == 0) return SAR_INVALIDPARAMERR;
    if (ulCertLen > kMaxCertLen) return SAR_INDATALENERR;
    if (!loginOf(*h).user) return SAR_USER_NOT_LOGGED_IN;
    // A nonzero bSignFlag stores the signing certificate and zero stores the exchange one. Any
    // earlier certificate in that slot is replaced, and no key has to be present.
    return updateCon(hContainer, [&](Device&, Application&, Container& c, bool& changed) -> uint32_t {
      (bSignFlag ? c.signCert : c.exchCert).assign(pbCert, pbCert + ulCertLen);
      changed = true;
      return SAR_OK;
    });
  });
}

ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  return guarded(__func__, [&]() -> ULONG {
    if (!pulCertLen) return SAR_INVALIDPARAMERR;
    ConView v;
    if (uint32_t rc = viewCon(hContainer, v)) return rc;
    const Bytes& cert = bSignFlag ? v.con->signCert : v.con->exchCert;
    // An empty slot is reported before putBytes, so a size query on it fails too.
    if (cert.empty()) return SAR_CERTNOTFOUNTERR;
    return putBytes(cert.data(), cert.size(), pbCert, pulCertLen);
  });
}

ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  return guarded(__func__, [&]() -> ULONG {
    if (!pulBlobLen) return SAR_INVALIDPARAMERR;
    ConView v;
    if (uint32_t rc = viewCon(hContainer, v)) return rc;
    Bytes blob;
    // bSignFlag picks the slot as in the certificate calls, and a missing key gives
    // SAR_KEYNOTFOUNTERR from publicBlob.
    if (uint32_t rc = publicBlob(bSignFlag ? v.con->sign : v.con->exch, blob)) return rc;
    return putBytes(blob.data(), blob.size(), pbBlob, pulBlobLen);
  });
}

ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
  return guarded(__func__, [&]() -> ULONG {
    ConObj* h = handleOf<ConObj>(hContainer, Kind::Con);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pBlob) return SAR_INVALIDPARAMERR;
    // Only SM2 signing keys are generated; any other algorithm id is refused before login is
    // checked.
    if (ulAlgId != SGD_SM2_1) return SAR_NOTSUPPORTYETERR;
    if (!loginOf(*h).user) return SAR_USER_NOT_LOGGED_IN;
    KeyPair k;
    k.kind = CONTAINER_TYPE_ECC;
    // The key pair is generated before the store update, so the update callback only swaps it in.
    if (!crypto::sm2Generate(k.priv, k.pub)) return SAR_FAIL;
    uint32_t rc = updateCon(hContainer, [&](Device&, Application&, Container& c, bool& changed) -> uint32_t {
      // A container that held RSA material loses both key pairs and both certificates here. One
      // that was already ECC keeps its exchange key and certificates, and only its signing key is
      // replaced.
      retype(c, CONTAINER_TYPE_ECC);
      c.sign = k;
      changed = true;
      return SAR_OK;
    });
    // The public key is written out only when the store update returned SAR_OK.
    if (rc == SAR_OK) toEccBlob(k.pub, *pBlob);
    return rc;
  });
}

ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  return guarded(__func__, [&]() -> ULONG {
    ConObj* h = handleOf<ConObj>(hContainer, Kind::Con);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pBlob) return SAR_INVALIDPARAMERR;
    // Only 1024-bit and 2048-bit moduli are generated.
    if (ulBitsLen != 1024 && ulBitsLen != 2048) return SAR_MODULUSLENERR;
    if (!loginOf(*h).user) return SAR_USER_NOT_LOGGED_IN;
    PKey key = crypto::rsaGenerate(ulBitsLen);
    if (!key) return SAR_GENRSAKEYERR;
    KeyPair k;
    k.kind = CONTAINER_TYPE_RSA;
    // The private key is stored as DER, and the public blob is filled from the same key before the
    // container is changed.
    k.priv = crypto::rsaToDer(key.get());
    if (k.priv.empty() || !crypto::rsaPublicBlob(key.get(), *pBlob)) return SAR_GENRSAKEYERR;
    return updateCon(hContainer, [&](Device&, Application&, Container& c, bool& changed) -> uint32_t {
      retype(c, CONTAINER_TYPE_RSA);
      c.sign = k;
      changed = true;
      return SAR_OK;
    });
  });
}

ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  return guarded(__func__, [&]() -> ULONG {
    ConObj* h = handleOf<ConObj>(hContainer, Kind::Con);
    if (!h) return SAR_INVALIDHANDLEERR;
    const ENVELOPEDKEYBLOB* env = pEnvelopedKeyBlob;
    if (!env) return SAR_INVALIDPARAMERR;
    // Only an SM4-ECB envelope holding a 256-bit key is accepted.
    if (env->ulSymmAlgID != SGD_SM4_ECB) return SAR_NOTSUPPORTYETERR;
    if (env->ulBits != 256) return SAR_INVALIDPARAMERR;
    if (!loginOf(*h).user) return SAR_USER_NOT_LOGGED_IN;
    Sm2Cipher wrapped;
    uint8_t pub[64];
    // Both blobs are checked and copied before the update, so a malformed envelope fails without
    // touching the store.
    if (!fromCipherBlob(&env->ECCCipherBlob, wrapped) || !fromEccBlob(&env->PubKey, pub)) return SAR_INDATAERR;
    return updateCon(hContainer, [&](Device&, Application&, Container& c, bool& changed) -> uint32_t {
      // The session key is wrapped to the container's SM2 signing key, so an RSA container, or one
      // without a signing key, cannot import.
      if (c.type != CONTAINER_TYPE_ECC || !c.sign.present() || !c.sign.key()) return SAR_KEYNOTFOUNTERR;
      Secret symKey, priv;
      if (!crypto::sm2Decrypt(c.sign.key(), wrapped, symKey)) return SAR_INDATAERR;
      // The encrypted private key is read from bytes 32 to 63 of cbEncryptedPriKey: two SM4 blocks
      // that give a 32-byte scalar.
      if (uint32_t rc = unwrapSm4(symKey, env->cbEncryptedPriKey + 32, 32, priv)) return rc;
      KeyPair k;
      k.kind = CONTAINER_TYPE_ECC;
      k.priv = priv;
      // The imported key is kept only if it parses and the public key derived from it matches the
      // envelope's PubKey byte for byte.
      if (!crypto::sm2PublicOf(k.priv, k.pub) || !crypto::sm2Private(k.priv) ||
          std::memcmp(k.pub.data(), pub, 64) != 0)
        return SAR_INDATAERR;
      // The import fills the exchange slot; the signing key and the certificates are left as they
      // are.
      c.exch = k;
      changed = true;
      return SAR_OK;
    });
  });
}

ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                           BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  return guarded(__func__, [&]() -> ULONG {
    ConObj* h = handleOf<ConObj>(hContainer, Kind::Con);
    if (!h) return SAR_INVALIDHANDLEERR;
    // ulEncryptedDataLen is not checked here; unwrapSm4 rejects a length that is zero or not a
    // whole number of blocks.
    if (!pbWrappedKey || !pbEncryptedData || !ulWrappedKeyLen) return SAR_INVALIDPARAMERR;
    // SM1 is not public: this key runs SM4 where an import names SM1-ECB.
    if (ulSymAlgId != SGD_SM1_ECB && ulSymAlgId != SGD_SM4_ECB) return SAR_NOTSUPPORTYETERR;
    if (!loginOf(*h).user) return SAR_USER_NOT_LOGGED_IN;
    return updateCon(hContainer, [&](Device&, Application&, Container& c, bool& changed) -> uint32_t {
      // The wrapped key must be decrypted with the container's RSA signing key.
      if (c.type != CONTAINER_TYPE_RSA || !c.sign.present() || !c.sign.key()) return SAR_KEYNOTFOUNTERR;
      Secret symKey, plain;
      if (!crypto::rsaDecryptPkcs1(c.sign.key(), pbWrappedKey, ulWrappedKeyLen, symKey)) return SAR_RSADECERR;
      if (uint32_t rc = unwrapSm4(symKey, pbEncryptedData, ulEncryptedDataLen, plain)) return rc;
      // The private key blob, padded (PKCS#5) or filled up to whole blocks.
      const size_t need = sizeof(RSAPRIVATEKEYBLOB);
      // Padding is stripped only when removing it leaves exactly the blob size. For a blob of N
      // bytes, N+4 bytes ending in the value 4 are cut to N; any other tail is kept, and only the
      // first N bytes are read.
      uint8_t p = plain.empty() ? 0 : plain.back();
      if (p >= 1 && p <= 16 && plain.size() - p == need) plain.resize(need);
      if (plain.size() < need) return SAR_INDATALENERR;
      RSAPRIVATEKEYBLOB blob;
      std::memcpy(&blob, plain.data(), need);
      PKey key = crypto::rsaFromPrivateBlob(blob);
      // The stack copy of the private blob is wiped as soon as parsing is done, whether or not it
      // succeeded.
      OPENSSL_cleanse(&blob, sizeof blob);
      if (!key) return SAR_INDATAERR;
      KeyPair k;
      k.kind = CONTAINER_TYPE_RSA;
      // The key is stored in DER form, like keys made by SKF_GenRSAKeyPair.
      k.priv = crypto::rsaToDer(key.get());
      if (k.priv.empty()) return SAR_FAIL;
      c.exch = k;
      changed = true;
      return SAR_OK;
    });
  });
}

}  // extern "C"
