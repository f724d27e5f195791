// What the card's cipher commands share: the chunk size taken from the key's
// buffer length, ECB over chunks with their answers checked, and the
// answer buffer of the cipher commands.
#pragma once

#include <cstdint>

namespace cosapi {

constexpr uint32_t kCipherAnswer = 3408;
constexpr uint32_t kBlock16 = 16;

// 224 bytes when the key's buffer is below 2,016 bytes, else 2,016.
uint32_t CipherChunk(void* hCard, uint32_t* chunk);

// ECB in chunks: each chunk is 90 ins p1 p2, Lc (short, or extended above 255
// bytes) and the chunk. Each answer must be as long as its chunk (61xx with
// that length is fetched with GET RESPONSE); an answer of another length or
// another status word gives 0x88000044. out receives exactly len bytes;
// *done counts the bytes finished, also when a later chunk fails.
uint32_t EcbChunks(void* hCard, uint8_t ins, uint8_t p1, uint8_t p2, uint32_t chunk, const uint8_t* in, uint32_t len,
                   uint8_t* out, uint32_t* done);

// 90 ins 05 00 82: the first 128 bytes of an RSA-enciphered session key and
// the private key id (SCB2, SSF33). Argument checks included (87).
uint32_t ImportRsaEncKey(void* hCard, uint8_t ins, uint32_t dwPriKeyID, const uint8_t* key, uint32_t len);
// 90 ins 0A 00 02 and the public key id: the session key under that RSA
// key; its first 128 bytes go to out and *pdwOutLen becomes 128.
uint32_t ExportRsaEncKey(void* hCard, uint8_t ins, uint32_t dwPubKeyID, uint8_t* out, uint32_t* pdwOutLen);

}  // namespace cosapi
