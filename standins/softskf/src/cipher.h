// Streaming SM4 in ECB or CBC mode with optional PKCS#5 padding, as the
// symmetric key handles of the library run it.
#pragma once

#include <skf.h>

#include "bytes.h"
#include "crypto.h"

namespace softskf {

struct CipherState {
  bool active = false;
  bool encrypt = true;
  bool cbc = false;
  uint32_t padding = SKF_PADDING_NONE;
  uint8_t iv[16] = {};
  Secret pending;  // bytes held back until a block is complete
};

// Sets up st for a new operation; SAR_INVALIDPARAMERR on a bad parameter.
uint32_t cipherInit(CipherState& st, uint32_t alg, bool encrypt, const BLOCKCIPHERPARAM& param);
// Runs n bytes through the cipher and appends the output to out; with final
// the operation ends (padding added or checked). st is advanced; callers
// work on a copy when they may have to take the step back. sched is the key
// handle's set-up key: set from key when it is not yet set for the mode and
// direction of st.
uint32_t cipherStep(const Secret& key, crypto::Sm4Key& sched, CipherState& st, const uint8_t* in, size_t n, bool final,
                    Secret& out);

// An Update straight into the caller's buffer, without the copies of
// cipherStep: out holds updateOutLen(st, n) bytes and does not overlap in; it
// may be in itself while nothing is held back from the steps before. The same
// output and state as cipherStep; st is untouched on failure.
size_t updateOutLen(const CipherState& st, size_t n);
uint32_t updateInto(const Secret& key, crypto::Sm4Key& sched, CipherState& st, const uint8_t* in, size_t n,
                    uint8_t* out);

}  // namespace softskf
