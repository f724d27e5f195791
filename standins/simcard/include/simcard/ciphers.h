// Cipher pieces the simulated key's command families share: a saved bag of
// named byte strings per family, SM3, SM4 and triple DES through OpenSSL,
// the RSA key files of the current DF with PKCS#1 type-2 padding, and the
// stand-ins for the ciphers that are not available here.
//
// SM1, SCB2 and SSF33 are not public and SM9 has no implementation on this
// machine: the simulated key replaces each of them by a STAND-IN of the
// same block and output sizes (SM4 under a key derived with SM3 from the
// real key and the algorithm's name). Their outputs are this simulator's
// own; only framing, lengths and round trips mean anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "simcard/state.h"

namespace simcard {

using Bytes = std::vector<uint8_t>;
using Bag = std::map<std::string, Bytes>;

Bag LoadBag(const CardState& card, const char* family);
void SaveBag(CardState& card, const char* family, const Bag& bag);

Bytes Sm3(const Bytes& in);
// The SM3 key derivation of GM/T 0003: SM3(seed || counter) for counters 1, 2, ...
Bytes Kdf(const Bytes& seed, size_t len);
// Whole 16-byte blocks; key 16 bytes. False on a bad length.
bool Sm4Ecb(const uint8_t* key, const Bytes& in, bool encrypt, Bytes* out);
bool Sm4Cbc(const uint8_t* key, uint8_t iv[16], const Bytes& in, bool encrypt, Bytes* out);  // iv: chained on
// Triple DES with a 16- or 24-byte key (8: single DES as K K K), whole
// 8-byte blocks; CBC when iv is given (chained on).
bool Des3(const Bytes& key, uint8_t* iv, const Bytes& in, bool encrypt, Bytes* out);

// The key stand-in of a non-public cipher: SM3(name || key), 16 bytes.
Bytes StandInKey(const char* name, const Bytes& key);

// The modulus length of an RSA key file (0: none), and the raw RSA operation
// with it (public or private by the file's size) on m bytes.
size_t RsaModulus(const FileNode& f);
bool RsaIsPrivate(const FileNode& f);
bool RsaRaw(const FileNode& f, const Bytes& in, Bytes* out);

// RSA with a key file of the current DF (public or private by its size):
// PKCS#1 type-2 padding to the modulus, and its removal. False when the file
// holds no such key or the block is not well formed.
bool RsaWrap(CardState& card, uint16_t pubFid, const Bytes& secret, Bytes* out);
bool RsaUnwrap(CardState& card, uint16_t priFid, const Bytes& block, Bytes* out);
// The same with a public key given as E and N.
bool RsaWrapWith(const Bytes& e, const Bytes& n, const Bytes& secret, Bytes* out);

Bytes RandomBytes(size_t n);

// Session keys by the algorithm byte of the key's commands (00 SSF33, 01
// SM1, 02 SM4), and ECB with such a key: SM4 for real, SM1 and SSF33 as
// their stand-ins. The SM4 session key is the one of 90 FD.
enum : uint8_t { kAlgSsf33 = 0x00, kAlgSm1 = 0x01, kAlgSm4 = 0x02 };
Bytes SessionKey(const CardState& card, uint8_t alg);
void SetSessionKey(CardState& card, uint8_t alg, const Bytes& key);
bool AlgEcb(uint8_t alg, const Bytes& key, const Bytes& in, bool encrypt, Bytes* out);

}  // namespace simcard
