// RSA family: key generation into the key files of the current DF and the raw
// public-key (INS C4) and private-key (INS C6) operations, CLA 80 for 1024-bit
// and 90 for 2048-bit keys, computed with OpenSSL's big numbers. C6 with Le
// alone asks for the confirmed signature of the display family.
//
// Key files: public 1024 (146 bytes) C1 06 C0 08 13 00 00 02 | C1 81 00 N |
// C1 05 00 E; public 2048 (260) N E; private 1024 (343) C2 06 C1 08 13 00 00
// 05 and Q, P, QINV, DQ, DP each after C2 41 00; private 2048 (640) Q P QINV
// DQ DP.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "simcard/ciphers.h"
#include "simcard/display.h"
#include "simcard/family.h"

namespace simcard {

namespace {

constexpr size_t kPub1024 = 146, kPub2048 = 260, kPri1024 = 343, kPri2048 = 640;
constexpr uint8_t kUserLevel = 0x1F;

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
Bn bn(const uint8_t* p, size_t n) { return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr), BN_clear_free); }
Bn bnNew() { return Bn(BN_new(), BN_clear_free); }

void putBn(const BIGNUM* v, size_t n, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + n);
  BN_bn2binpad(v, out.data() + at, static_cast<int>(n));
}

// Modulus length of a key file by its size, 0 when it holds no RSA key.
size_t modulusOf(size_t fileSize) {
  if (fileSize == kPub1024 || fileSize == kPri1024) return 128;
  if (fileSize == kPub2048 || fileSize == kPri2048) return 256;
  return 0;
}

// Component i (Q, P, QINV, DQ, DP) of a private-key file.
const uint8_t* priPart(const std::vector<uint8_t>& f, int i) {
  if (f.size() == kPri1024) return f.data() + 8 + i * 67 + 3;
  return f.data() + i * 128;
}

Response genRsa(CardState& card, const Apdu& a) {
  if (a.p1p2() != 0) return Response::Sw(SW_WRONG_P1P2);
  if (a.data.size() != 4) return Response::Sw(SW_WRONG_LENGTH);
  const int bits = a.cla == 0x80 ? 1024 : 2048;
  const size_t m = static_cast<size_t>(bits / 8);
  FileNode* pri = FindEF(card, static_cast<uint16_t>((a.data[0] << 8) | a.data[1]));
  FileNode* pub = FindEF(card, static_cast<uint16_t>((a.data[2] << 8) | a.data[3]));
  if (!pri || !pub) return Response::Sw(SW_FILE_NOT_FOUND);
  if (card.mfActive && !Allowed(card, static_cast<uint8_t>(pri->access & 0xFF))) return Response::Sw(SW_SECURITY);
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key) return Response::Sw(0x6F00);
  BIGNUM *n = nullptr, *e = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr, *qi = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &n);
  EVP_PKEY_get_bn_param(key, "e", &e);
  EVP_PKEY_get_bn_param(key, "rsa-factor1", &p);
  EVP_PKEY_get_bn_param(key, "rsa-factor2", &q);
  EVP_PKEY_get_bn_param(key, "rsa-exponent1", &dp);
  EVP_PKEY_get_bn_param(key, "rsa-exponent2", &dq);
  EVP_PKEY_get_bn_param(key, "rsa-coefficient1", &qi);
  std::vector<uint8_t> pubImg, priImg;
  if (bits == 1024) {
    pubImg = {0xC1, 0x06, 0xC0, 0x08, 0x13, 0x00, 0x00, 0x02, 0xC1, 0x81, 0x00};
    putBn(n, m, pubImg);
    pubImg.insert(pubImg.end(), {0xC1, 0x05, 0x00});
    priImg = {0xC2, 0x06, 0xC1, 0x08, 0x13, 0x00, 0x00, 0x05};
  } else {
    putBn(n, m, pubImg);
  }
  putBn(e, 4, pubImg);
  for (const BIGNUM* v : {q, p, qi, dq, dp}) {
    if (bits == 1024) priImg.insert(priImg.end(), {0xC2, 0x41, 0x00});
    putBn(v, m / 2, priImg);
  }
  for (BIGNUM* v : {n, e}) BN_free(v);
  for (BIGNUM* v : {p, q, dp, dq, qi}) BN_clear_free(v);
  EVP_PKEY_free(key);
  pub->data = std::move(pubImg);
  OPENSSL_cleanse(pri->data.data(), pri->data.size());
  pri->data = std::move(priImg);
  return Response::Sw(SW_OK);
}

// The input block of a raw operation: Lc = m (80 ... 80 for 1024, 90 ... 00 01 00
// for 2048); a private operation may come without input (then zeros).
bool rawInput(const Apdu& a, size_t m, bool allowEmpty, std::vector<uint8_t>* in) {
  if (a.data.size() == m) {
    *in = a.data;
    return true;
  }
  const bool headerOnly = (m == 128 && a.body.size() == 1 && a.body[0] == 0x80) ||
                          (m == 256 && a.body.size() == 3 && a.body[0] == 0 && a.body[1] == 1 && a.body[2] == 0);
  if (!allowEmpty || !headerOnly) return false;
  in->assign(m, 0);
  return true;
}

Response rawOp(CardState& card, const Apdu& a, bool priv) {
  FileNode* f = FindEF(card, a.p1p2());
  if (!f) return Response::Sw(SW_FILE_NOT_FOUND);
  const size_t m = modulusOf(f->data.size());
  const bool isPri = f->data.size() == kPri1024 || f->data.size() == kPri2048;
  if (m == 0 || isPri != priv || (a.cla == 0x80) != (m == 128)) return Response::Sw(SW_WRONG_DATA);
  std::vector<uint8_t> in;
  if (!rawInput(a, m, priv, &in)) return Response::Sw(SW_WRONG_LENGTH);
  if (priv && card.mfActive && !Allowed(card, kUserLevel)) return Response::Sw(SW_SECURITY);
  Response r;
  const bool ok = RsaRaw(*f, in, &r.data);
  OPENSSL_cleanse(in.data(), in.size());
  if (!ok) return Response::Sw(SW_WRONG_DATA);
  return r;
}

Response pubRaw(CardState& card, const Apdu& a) { return rawOp(card, a, false); }
Response priRaw(CardState& card, const Apdu& a) {
  return IsSignatureRequest(a) ? SignatureRequest(card, a) : rawOp(card, a, true);
}

}  // namespace

size_t RsaModulus(const FileNode& f) { return modulusOf(f.data.size()); }
bool RsaIsPrivate(const FileNode& f) { return f.data.size() == kPri1024 || f.data.size() == kPri2048; }

bool RsaRaw(const FileNode& file, const std::vector<uint8_t>& in, std::vector<uint8_t>* result) {
  const std::vector<uint8_t>& fd = file.data;
  const size_t m = modulusOf(fd.size());
  const bool priv = fd.size() == kPri1024 || fd.size() == kPri2048;
  if (m == 0 || in.size() != m) return false;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), BN_CTX_free);
  Bn x = bn(in.data(), m), out = bnNew();
  bool ok = ctx && x && out;
  if (ok && !priv) {
    const uint8_t* nAt = m == 128 ? fd.data() + 11 : fd.data();
    Bn n = bn(nAt, m), e = bn(fd.data() + fd.size() - 4, 4);
    ok = n && e && BN_cmp(x.get(), n.get()) < 0 && BN_mod_exp(out.get(), x.get(), e.get(), n.get(), ctx.get());
  } else if (ok) {
    // CRT: m1 = x^dp mod p, m2 = x^dq mod q, h = qinv (m1 - m2) mod p, y = m2 + h q.
    Bn q = bn(priPart(fd, 0), m / 2), p = bn(priPart(fd, 1), m / 2), qi = bn(priPart(fd, 2), m / 2),
       dq = bn(priPart(fd, 3), m / 2), dp = bn(priPart(fd, 4), m / 2);
    Bn m1 = bnNew(), m2 = bnNew(), h = bnNew();
    ok = q && p && qi && dq && dp && m1 && m2 && h && BN_mod_exp(m1.get(), x.get(), dp.get(), p.get(), ctx.get()) &&
         BN_mod_exp(m2.get(), x.get(), dq.get(), q.get(), ctx.get()) &&
         BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx.get()) &&
         BN_mod_mul(h.get(), h.get(), qi.get(), p.get(), ctx.get()) && BN_mul(out.get(), h.get(), q.get(), ctx.get()) &&
         BN_add(out.get(), out.get(), m2.get());
  }
  if (!ok) return false;
  result->clear();
  putBn(out.get(), m, *result);
  return true;
}

const Family& RsaFamily() {
  static const Family f{"rsa",
                        {
                            {0x80, 0xEF, 0x46, "GENERATE RSA", genRsa},
                            {0x80, 0xEF, 0xC4, "RSA PUBLIC", pubRaw, /*ownFormat=*/true},
                            {0x80, 0xEF, 0xC6, "RSA PRIVATE", priRaw, /*ownFormat=*/true, /*secret=*/true},
                        }};
  return f;
}

}  // namespace simcard
