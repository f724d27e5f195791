/*
 * Builds and checks SM2, SM3 and SM4 values with OpenSSL, so the tests can judge the software key
 * by an independent implementation. The SKF blobs hold each 256-bit number right-aligned in a
 * 64-byte field, so every conversion here reads or writes bytes 32 to 63 of those fields.
 * Signatures are turned into DER for OpenSSL, and OpenSSL's DER SM2 ciphertext is split into, or
 * rebuilt from, the blob's C1, C3 and C2 parts. Keys come back as PKey, which frees them, while
 * functions that take a raw EVP_PKEY only borrow it. Where these helpers detect a failure they
 * return a null key, empty bytes or false.
 */
#include "oracle.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include <cstring>
#include <memory>

namespace oracle {

// Passed as 16 bytes both when SM2 certificates are signed and when tests ask the key for a
// Z-prefixed digest, so the key's SM3 and OpenSSL's use the same ID.
const char kDefaultId[] = "1234567812345678";

// Parses one DER certificate. The public key taken from it outlives the certificate, which is
// freed before returning, and bytes that are not a certificate give null.
PKey publicKeyOfCert(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return nullptr;
  EVP_PKEY* k = X509_get_pubkey(x);
  X509_free(x);
  return PKey(k);
}

PKey sm2FromBlob(const ECCPUBLICKEYBLOB& blob) {
  // Builds the uncompressed point, a format byte of 4 followed by X and Y (65 bytes), from the low
  // 32 bytes of each coordinate field; the blob's BitLen is not read.
  unsigned char pt[65];
  pt[0] = 4;
  std::memcpy(pt + 1, blob.XCoordinate + 32, 32);
  std::memcpy(pt + 33, blob.YCoordinate + 32, 32);
  // The group name and the raw point are all OpenSSL needs to make a public-only SM2 key.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt), OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* k = nullptr;
  // fromdata runs only after its init succeeded, so k stays null on any failure and the result is
  // a null PKey.
  if (ctx && EVP_PKEY_fromdata_init(ctx) > 0) EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  return PKey(k);
}

// A fresh SM2 pair with both private and public parts, or null if generation fails.
PKey newSm2Key() { return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

Bytes sm2Point(EVP_PKEY* key) {
  unsigned char pt[65];
  size_t len = 0;
  // OpenSSL gives the uncompressed point as 65 bytes led by a format byte; any other length gives
  // empty bytes, and the format byte is dropped to leave X followed by Y.
  if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &len) || len != 65) return {};
  return Bytes(pt + 1, pt + 65);
}

Bytes sm2Scalar(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  Bytes out(32);
  // A key without a private part gives empty bytes; BN_bn2binpad left-pads with zeros, so a small
  // scalar still fills exactly 32 bytes, and BN_clear_free wipes the number afterwards.
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d)) return {};
  BN_bn2binpad(d, out.data(), 32);
  BN_clear_free(d);
  return out;
}

Bytes sm3(const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sm3(), nullptr);
  return out;
}

namespace {
// Converts r and s, each read from the low 32 bytes of its 64-byte field, into the DER SEQUENCE of
// two INTEGERs that OpenSSL's SM2 verification takes; set0 hands both numbers to s, so freeing s
// frees them too.
Bytes sigDer(const ECCSIGNATUREBLOB& sig) {
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
  unsigned char* p = nullptr;
  int len = i2d_ECDSA_SIG(s, &p);
  // i2d returns a negative length on failure, and the guard then keeps the range empty.
  Bytes out(p, p + (len > 0 ? len : 0));
  OPENSSL_free(p);
  ECDSA_SIG_free(s);
  return out;
}
}  // namespace

bool sm2VerifyData(EVP_PKEY* key, const Bytes& data, const char* id, const ECCSIGNATUREBLOB& sig) {
  Bytes der = sigDer(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  // The ID has to be on the key context before DigestVerifyInit, which then derives Z from the ID
  // and the public key and hashes Z followed by the data with SM3.
  EVP_PKEY_CTX_set1_id(pctx, id, std::strlen(id));
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) > 0 &&
            EVP_DigestVerify(md, der.data(), der.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

// No ID and no digest step: the given bytes go straight to SM2 verification, so this checks a
// signature over a ready digest, whether or not that digest included Z.
bool sm2VerifyDigest(EVP_PKEY* key, const Bytes& digest, const ECCSIGNATUREBLOB& sig) {
  Bytes der = sigDer(sig);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) > 0 &&
            EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

Bytes sm2EncryptToBlob(EVP_PKEY* key, const Bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  Bytes der;
  // A first call with no buffer sizes the output, the second encrypts, and the resize trims to
  // what was written; if encryption fails der stays empty, the parse below fails and empty bytes
  // come back.
  if (EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) > 0) {
    der.resize(len);
    EVP_PKEY_encrypt(ctx, der.data(), &len, plain.data(), plain.size());
    der.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
  const unsigned char* p = der.data();
  // OpenSSL's DER must parse to exactly four elements, in the order shown above; anything else
  // gives empty bytes.
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (!seq || sk_ASN1_TYPE_num(seq) != 4) return {};
  // Zero-filled, so the high 32 bytes of each coordinate field stay zero; the size follows the
  // plaintext, e.g. 9 plaintext bytes leave 9 bytes of C2 after the fixed header.
  Bytes blob(SKF_ECCCIPHERBLOB_SIZE(plain.size()), 0);
  auto* b = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  for (int i = 0; i < 2; ++i) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
    // x goes into XCoordinate and y into YCoordinate, each left-padded to 32 bytes in the low half
    // of its field.
    BN_bn2binpad(bn, (i == 0 ? b->XCoordinate : b->YCoordinate) + 32, 32);
    BN_free(bn);
  }
  ASN1_OCTET_STRING* c3 = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
  ASN1_OCTET_STRING* c2 = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
  // C3, the 32-byte hash value, fills HASH; C2 is as long as the plaintext and is copied right
  // after the header, with CipherLen giving its length.
  std::memcpy(b->HASH, ASN1_STRING_get0_data(c3), 32);
  b->CipherLen = static_cast<ULONG>(ASN1_STRING_length(c2));
  std::memcpy(blob.data() + SKF_ECCCIPHERBLOB_HEADER_SIZE, ASN1_STRING_get0_data(c2), b->CipherLen);
  // pop_free frees each element as well as the stack.
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return blob;
}

PKey sm2FromPoint(const Bytes& point) {
  if (point.size() != 64) return nullptr;
  // BitLen is set to 256 so the blob looks like one the key exports, although sm2FromBlob does not
  // read it.
  ECCPUBLICKEYBLOB blob = {};
  blob.BitLen = 256;
  std::memcpy(blob.XCoordinate + 32, point.data(), 32);
  std::memcpy(blob.YCoordinate + 32, point.data() + 32, 32);
  return sm2FromBlob(blob);
}

// Reuses the blob conversion and flattens it without the blob's padding: a 16-byte key gives 32 +
// 32 + 32 + 16 = 112 bytes. A blob shorter than its header, such as the empty result of a failed
// encryption, gives empty bytes.
Bytes sm2WrapC1C3C2(EVP_PKEY* key, const Bytes& plain) {
  Bytes cb = sm2EncryptToBlob(key, plain);
  if (cb.size() < SKF_ECCCIPHERBLOB_HEADER_SIZE) return {};
  const auto* c = reinterpret_cast<const ECCCIPHERBLOB*>(cb.data());
  Bytes form(c->XCoordinate + 32, c->XCoordinate + 64);
  form.insert(form.end(), c->YCoordinate + 32, c->YCoordinate + 64);
  form.insert(form.end(), c->HASH, c->HASH + 32);
  form.insert(form.end(), cb.begin() + SKF_ECCCIPHERBLOB_HEADER_SIZE, cb.end());
  return form;
}

// The reverse of sm2EncryptToBlob: the parts are re-encoded as OpenSSL's DER ciphertext, then
// decrypted with a size query first. x and y may carry leading zeros, because BN_bin2bn drops
// them.
Bytes sm2Decrypt(EVP_PKEY* key, const Bytes& x, const Bytes& y, const Bytes& hash, const Bytes& c2) {
  // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
  ASN1_SEQUENCE_ANY* seq = sk_ASN1_TYPE_new_null();
  for (const Bytes* v : {&x, &y}) {
    BIGNUM* bn = BN_bin2bn(v->data(), static_cast<int>(v->size()), nullptr);
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn, nullptr));
    BN_free(bn);
    sk_ASN1_TYPE_push(seq, t);
  }
  for (const Bytes* v : {&hash, &c2}) {
    ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(o, v->data(), static_cast<int>(v->size()));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, o);
    sk_ASN1_TYPE_push(seq, t);
  }
  unsigned char* der = nullptr;
  int derLen = i2d_ASN1_SEQUENCE_ANY(seq, &der);
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  Bytes out;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  // A failed encoding, init, size query or decryption each leaves out empty; a failure after the
  // resize clears it again.
  if (derLen > 0 && EVP_PKEY_decrypt_init(ctx) > 0 &&
      EVP_PKEY_decrypt(ctx, nullptr, &len, der, static_cast<size_t>(derLen)) > 0) {
    out.resize(len);
    if (EVP_PKEY_decrypt(ctx, out.data(), &len, der, static_cast<size_t>(derLen)) > 0)
      out.resize(len);
    else
      out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return out;
}

Bytes selfSignedCert(EVP_PKEY* key, const std::vector<std::pair<std::string, std::string>>& subject,
                     const Bytes& serial) {
  // Passing key as its own issuer takes the self-signed branch of issuedCert, which copies the
  // subject as the issuer name.
  return issuedCert(key, key, subject, serial);
}

Bytes issuedCert(EVP_PKEY* key, EVP_PKEY* issuer, const std::vector<std::pair<std::string, std::string>>& subject,
                 const Bytes& serial) {
  X509* x = X509_new();
  // The serial bytes are read big-endian, so {0x01, 0x00} gives serial 256, and leading zero bytes
  // vanish.
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& e : subject)
    X509_NAME_add_entry_by_txt(name, e.first.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(e.second.c_str()), -1, -1, 0);
  // Version value 2 marks an X.509 v3 certificate.
  X509_set_version(x, 2);
  // Pointer identity decides self-signing. A certificate signed by another key always names
  // CN=Test CA as its issuer, whatever that key's own certificate says.
  if (issuer == key) {
    X509_set_issuer_name(x, name);
  } else {
    X509_NAME* issuerName = X509_get_issuer_name(x);
    X509_NAME_add_entry_by_txt(issuerName, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test CA"),
                               -1, -1, 0);
  }
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // Valid from now for 365 days.
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_set_pubkey(x, key);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // The issuer's key type, not the subject's, picks the digest: SM3 for SM2, SHA-256 otherwise.
  bool sm2 = EVP_PKEY_is_a(issuer, "SM2");
  Bytes der;
  // For SM2 the default ID must be set on the context that DigestSignInit returned, before
  // X509_sign_ctx; any failed step leaves der empty.
  if (EVP_DigestSignInit(md, &pctx, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, issuer) > 0 &&
      (!sm2 || EVP_PKEY_CTX_set1_id(pctx, kDefaultId, 16) > 0) && X509_sign_ctx(x, md) > 0) {
    unsigned char* p = nullptr;
    int len = i2d_X509(x, &p);
    if (len > 0) der.assign(p, p + len);
    OPENSSL_free(p);
  }
  EVP_MD_CTX_free(md);
  X509_free(x);
  return der;
}

Bytes sm4(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  // An empty iv passes null, which ECB needs. The buffer is the input plus two blocks, more than
  // padding can add.
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  // Trimmed to what update and final wrote; e.g. 1000 bytes encrypted with padding give 992 from
  // update and 16 from final, 1008 in all.
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

Bytes unhex(const std::string& h) {
  Bytes out;
  // Reads pairs of hex digits; an odd trailing digit is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace oracle
