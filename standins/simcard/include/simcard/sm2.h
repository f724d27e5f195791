// SM2 pieces of the simulated key that tests reach too: the Z value of a
// user ID and public key (04 x y), and the key agreement of GM/T 0003.3.
#pragma once

#include <cstddef>

#include "simcard/ciphers.h"

namespace simcard {

bool ZValue(const Bytes& id, const Bytes& pub, Bytes* z);

// The key agreed by the owner of scalar d and temporary scalar r with a peer
// of public key peer and temporary public key peerTemp (04 x y each), from
// the Z values of the initiator and the responder.
bool AgreeKey(const Bytes& d, const Bytes& r, const Bytes& peer, const Bytes& peerTemp, const Bytes& zInitiator,
              const Bytes& zResponder, size_t keyLen, Bytes* key);

}  // namespace simcard
