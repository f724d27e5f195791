// Cipher pieces shared by the simulated key's cipher families.
#include "simcard/ciphers.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "simcard/family.h"
#include "simcard/wire.h"

namespace simcard {

// Reads a u32 count and then that many string-key and byte-value pairs. A missing family gives an
// empty bag, a repeated key keeps the later value, and a read that runs past the data discards the
// whole bag rather than returning part of it.
Bag LoadBag(const CardState& card, const char* family) {
  Bag bag;
  auto f = card.families.find(family);
  if (f == card.families.end()) return bag;
  Reader r{f->second};
  const uint32_t n = r.u32();
  for (uint32_t i = 0; i < n && r.ok; ++i) {
    std::string k = r.str();
    Bytes v = r.bytes();
    if (r.ok) bag[k] = std::move(v);
  }
  return r.ok ? bag : Bag{};
}

// Replaces the family's whole blob with the count-then-pairs layout that LoadBag reads, so callers
// load, change and save the full bag.
void SaveBag(CardState& card, const char* family, const Bag& bag) {
  Writer w;
  w.u32(static_cast<uint32_t>(bag.size()));
  for (const auto& [k, v] : bag) {
    w.str(k);
    w.bytes(v);
  }
  card.families[family] = std::move(w.out);
}

Bytes Sm3(const Bytes& in) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sm3(), nullptr);
  return out;
}

// Each round hashes the seed followed by a big-endian counter starting at 1, and the 32-byte
// digests are joined and then cut to len. For len 40, rounds 1 and 2 give 64 bytes, of which the
// first 40 are kept; len 0 returns empty.
Bytes Kdf(const Bytes& seed, size_t len) {
  Bytes out;
  Bytes in(seed);
  in.resize(seed.size() + 4);
  for (uint32_t ct = 1; out.size() < len; ++ct) {
    for (size_t i = 0; i < 4; ++i) in[seed.size() + i] = static_cast<uint8_t>(ct >> (24 - 8 * i));
    const Bytes h = Sm3(in);
    out.insert(out.end(), h.begin(), h.end());
  }
  OPENSSL_cleanse(in.data(), in.size());
  out.resize(len);
  return out;
}

namespace {

// Padding is switched off, so the input must be whole blocks and the output equals the input's
// length. One extra block of room covers what EVP may write during update and final, and on
// failure out is emptied.
bool cipher(const EVP_CIPHER* c, const uint8_t* key, const uint8_t* iv, const Bytes& in, bool encrypt, Bytes* out) {
  const int block = EVP_CIPHER_get_block_size(c);
  if (block <= 0 || in.size() % static_cast<size_t>(block) != 0 || in.size() > 0x7FFFFFFF) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  out->assign(in.size() + static_cast<size_t>(block), 0);
  int len = 0, fin = 0;
  const bool ok = ctx && EVP_CipherInit_ex(ctx.get(), c, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out->data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out->data() + len, &fin) == 1;
  out->resize(ok ? in.size() : 0);
  return ok;
}

// The next chaining block after a CBC pass.
void chainOn(uint8_t* iv, size_t block, const Bytes& in, const Bytes& out, bool encrypt) {
  // In CBC the next IV is the last ciphertext block: the output when encrypting, the input when
  // decrypting. Input shorter than a block leaves iv unchanged, and because iv is updated in
  // place, repeated calls with one buffer continue a single chain.
  const Bytes& c = encrypt ? out : in;
  if (c.size() >= block) std::memcpy(iv, c.data() + c.size() - block, block);
}

}  // namespace

bool Sm4Ecb(const uint8_t* key, const Bytes& in, bool encrypt, Bytes* out) {
  return cipher(EVP_sm4_ecb(), key, nullptr, in, encrypt, out);
}

bool Sm4Cbc(const uint8_t* key, uint8_t iv[16], const Bytes& in, bool encrypt, Bytes* out) {
  if (!cipher(EVP_sm4_cbc(), key, iv, in, encrypt, out)) return false;
  chainOn(iv, 16, in, *out, encrypt);
  return true;
}

// An 8-byte key becomes K K K, a 16-byte key becomes K1 K2 K1, 24 bytes are used as given, and any
// other size fails. A null iv selects ECB and leaves chaining alone.
bool Des3(const Bytes& key, uint8_t* iv, const Bytes& in, bool encrypt, Bytes* out) {
  Bytes k;
  if (key.size() == 8) {
    for (int i = 0; i < 3; ++i) k.insert(k.end(), key.begin(), key.end());
  } else if (key.size() == 16) {
    k = key;
    k.insert(k.end(), key.begin(), key.begin() + 8);
  } else if (key.size() == 24) {
    k = key;
  } else {
    return false;
  }
  const bool ok = cipher(iv ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb(), k.data(), iv, in, encrypt, out);
  OPENSSL_cleanse(k.data(), k.size());
  if (ok && iv) chainOn(iv, 8, in, *out, encrypt);
  return ok;
}

// Keeps the first 16 bytes of SM3 over the name followed by the key, so one key under different
// names gives unrelated SM4 keys.
Bytes StandInKey(const char* name, const Bytes& key) {
  Bytes in(name, name + std::strlen(name));
  in.insert(in.end(), key.begin(), key.end());
  Bytes h = Sm3(in);
  OPENSSL_cleanse(in.data(), in.size());
  h.resize(16);
  return h;
}

Bytes RandomBytes(size_t n) {
  Bytes v(n);
  if (n) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

namespace {

// SM4 keys sit in the "sym" family under "sm4". Every other alg uses the "standin" family, under
// "sm1" for kAlgSm1 and "ssf33" for anything else.
const char* sessionSlot(uint8_t alg, const char** family) {
  *family = alg == kAlgSm4 ? "sym" : "standin";
  return alg == kAlgSm4 ? "sm4" : alg == kAlgSm1 ? "sm1" : "ssf33";
}

}  // namespace

// Indexes a local copy of the bag, so a missing slot yields an empty key and the card is left
// unchanged.
Bytes SessionKey(const CardState& card, uint8_t alg) {
  const char* family = nullptr;
  const char* slot = sessionSlot(alg, &family);
  Bag bag = LoadBag(card, family);
  return bag[slot];
}

void SetSessionKey(CardState& card, uint8_t alg, const Bytes& key) {
  const char* family = nullptr;
  const char* slot = sessionSlot(alg, &family);
  Bag bag = LoadBag(card, family);
  bag[slot] = key;
  SaveBag(card, family, bag);
}

// SM4 takes its 16-byte key directly. Other algs accept a key of any non-zero length and run
// SM4-ECB under a 16-byte key that StandInKey derives, using a name chosen by alg.
bool AlgEcb(uint8_t alg, const Bytes& key, const Bytes& in, bool encrypt, Bytes* out) {
  if (alg == kAlgSm4) return key.size() == 16 && Sm4Ecb(key.data(), in, encrypt, out);
  if (key.empty()) return false;
  const Bytes k = StandInKey(alg == kAlgSm1 ? "SM1 stand-in" : "SSF33 stand-in", key);
  return Sm4Ecb(k.data(), in, encrypt, out);
}

namespace {

// 00 02 PS 00 secret to m bytes (PS: at least 8 non-zero random bytes).
bool pad2(const Bytes& secret, size_t m, Bytes* block) {
  // Eleven bytes cover 00 02, the minimum eight padding bytes and the 00 separator. For m 128 and
  // a 16-byte secret, indices 2 to 110 get 109 non-zero random bytes, index 111 stays 0, and the
  // secret fills 112 to 127.
  if (m < secret.size() + 11) return false;
  block->assign(m, 0);
  (*block)[1] = 0x02;
  for (size_t i = 2; i < m - secret.size() - 1; ++i) {
    uint8_t b = 0;
    while (b == 0) RAND_bytes(&b, 1);
    (*block)[i] = b;
  }
  std::memcpy(block->data() + m - secret.size(), secret.data(), secret.size());
  return true;
}

}  // namespace

bool RsaWrap(CardState& card, uint16_t pubFid, const Bytes& secret, Bytes* out) {
  const FileNode* f = FindEF(card, pubFid);
  if (!f) return false;
  Bytes block;
  return pad2(secret, RsaModulus(*f), &block) && RsaRaw(*f, block, out);
}

bool RsaUnwrap(CardState& card, uint16_t priFid, const Bytes& in, Bytes* out) {
  const FileNode* f = FindEF(card, priFid);
  Bytes block;
  if (!f || !RsaRaw(*f, in, &block)) return false;
  // The separator is the first zero from index 2 on. zero >= 10 demands at least eight padding
  // bytes, and zero < size demands that a separator exists. The block is wiped whether or not its
  // layout matched.
  size_t zero = 2;
  while (zero < block.size() && block[zero] != 0) ++zero;
  const bool ok = block.size() > 11 && block[0] == 0 && block[1] == 2 && zero >= 10 && zero < block.size();
  if (ok) out->assign(block.begin() + static_cast<long>(zero) + 1, block.end());
  OPENSSL_cleanse(block.data(), block.size());
  return ok;
}

// Works from raw big-endian e and n. The padded block is as long as n and must be numerically
// below it, and the result is left-padded with zeros to that length.
bool RsaWrapWith(const Bytes& e, const Bytes& n, const Bytes& secret, Bytes* out) {
  Bytes block;
  if (n.empty() || e.empty() || !pad2(secret, n.size(), &block)) return false;
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr), BN_free);
  Bn be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr), BN_free);
  Bn x(BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr), BN_free), y(BN_new(), BN_free);
  const bool ok = ctx && bn && be && x && y && BN_cmp(x.get(), bn.get()) < 0 &&
                  BN_mod_exp(y.get(), x.get(), be.get(), bn.get(), ctx.get());
  if (!ok) return false;
  out->assign(n.size(), 0);
  BN_bn2binpad(y.get(), out->data(), static_cast<int>(n.size()));
  return true;
}

}  // namespace simcard
