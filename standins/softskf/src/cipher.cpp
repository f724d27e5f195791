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

uint32_t cipherStep(const Secret& key, crypto::Sm4Key& sched, CipherState& st, const uint8_t* in, size_t n, bool final,
                    Secret& out) {
  if (!st.active) return SAR_NOTINITIALIZEERR;
  if (key.size() != 16) return SAR_KEYNOTFOUNTERR;
  if (!sched.isSetFor(st.cbc, st.encrypt) && !sched.set(st.cbc, st.encrypt, key.data())) return SAR_FAIL;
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
    keep = rest;
    // Decryption with padding holds the last whole block back for Final.
    if (!st.encrypt && pad && rest == 0 && !data.empty()) keep = 16;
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
