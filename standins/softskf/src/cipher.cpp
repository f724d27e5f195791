#include "cipher.h"

#include <cstring>

namespace softskf {

uint32_t cipherInit(CipherState& st, uint32_t alg, bool encrypt, const BLOCKCIPHERPARAM& param) {
  if (param.PaddingType != SKF_PADDING_NONE && param.PaddingType != SKF_PADDING_PKCS5) return SAR_INVALIDPARAMERR;
  st = CipherState();
  st.encrypt = encrypt;
  st.padding = param.PaddingType;
  st.cbc = alg == SGD_SM4_CBC;
  if (st.cbc) {
    // A CBC key without an IV starts from the zero IV.
    if (param.IVLen != 0 && param.IVLen != 16) return SAR_INVALIDPARAMERR;
    if (param.IVLen == 16) std::memcpy(st.iv, param.IV, 16);
  }
  st.active = true;
  return SAR_OK;
}

namespace {

// The checks every step makes first, and the key set up for the operation.
uint32_t stepReady(const Secret& key, crypto::Sm4Key& sched, const CipherState& st) {
  if (!st.active) return SAR_NOTINITIALIZEERR;
  if (key.size() != 16) return SAR_KEYNOTFOUNTERR;
  if (!sched.isSetFor(st.cbc, st.encrypt) && !sched.set(st.cbc, st.encrypt, key.data())) return SAR_FAIL;
  return SAR_OK;
}

// Bytes of total an Update holds back: a part block, and for a decryption
// with padding the last whole block (Final takes the padding off it).
size_t heldBack(const CipherState& st, size_t total) {
  size_t keep = total % 16;
  if (!st.encrypt && st.padding == SKF_PADDING_PKCS5 && keep == 0 && total) keep = 16;
  return keep;
}

}  // namespace

size_t updateOutLen(const CipherState& st, size_t n) {
  size_t total = st.pending.size() + n;
  return total - heldBack(st, total);
}

uint32_t updateInto(const Secret& key, crypto::Sm4Key& sched, CipherState& st, const uint8_t* in, size_t n,
                    uint8_t* out) {
  if (uint32_t rc = stepReady(key, sched, st)) return rc;
  const size_t held = st.pending.size();  // at most one block
  const size_t total = held + n;
  const size_t work = total - heldBack(st, total);
  // What is held back after this step, taken first: in and out may be one buffer.
  Secret tail;
  tail.reserve(total - work);
  for (size_t i = work; i < total; ++i) tail.push_back(i < held ? st.pending[i] : in[i - held]);
  uint8_t iv[16];
  std::memcpy(iv, st.iv, 16);
  size_t done = 0;
  if (held && work) {  // the first block joins the held bytes to the head of in
    uint8_t first[16];
    std::memcpy(first, st.pending.data(), held);
    std::memcpy(first + held, in, 16 - held);
    bool ok = sched.run(iv, first, 16, out);
    OPENSSL_cleanse(first, sizeof first);
    if (!ok) return SAR_FAIL;
    done = 16;
  }
  const size_t from = done ? 16 - held : 0;
  if (!sched.run(iv, in + from, work - done, out + done)) return SAR_FAIL;
  std::memcpy(st.iv, iv, 16);
  st.pending.swap(tail);
  return SAR_OK;
}

uint32_t cipherStep(const Secret& key, crypto::Sm4Key& sched, CipherState& st, const uint8_t* in, size_t n, bool final,
                    Secret& out) {
  if (uint32_t rc = stepReady(key, sched, st)) return rc;
  Secret data = st.pending;
  if (n) data.insert(data.end(), in, in + n);
  bool pad = st.padding == SKF_PADDING_PKCS5;
  size_t rest = data.size() % 16;
  size_t keep = 0;
  if (final) {
    if (st.encrypt && pad) {
      uint8_t p = static_cast<uint8_t>(16 - rest);
      data.insert(data.end(), p, p);
    } else if (rest) {
      return SAR_INDATALENERR;
    }
    if (!st.encrypt && pad && data.empty()) return SAR_INDATALENERR;
  } else {
    keep = heldBack(st, data.size());
  }
  size_t work = data.size() - keep;
  size_t base = out.size();
  out.resize(base + work);
  if (!sched.run(st.iv, data.data(), work, out.data() + base)) return SAR_FAIL;
  st.pending.assign(data.begin() + static_cast<long>(work), data.end());
  if (final) {
    if (!st.encrypt && pad) {
      uint8_t p = out.back();
      bool ok = p >= 1 && p <= 16 && work >= p;
      for (size_t i = 0; ok && i < p; ++i) ok = out[out.size() - 1 - i] == p;
      if (!ok) return SAR_DECRYPTPADERR;
      out.resize(out.size() - p);
    }
    st.active = false;
  }
  return SAR_OK;
}

}  // namespace softskf
