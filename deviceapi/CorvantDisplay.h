// The display commands that the RSA confirmed signature shares with the
// display exports: a text (or a piece of one) for the key's display, and the
// signature the key gives once the user has confirmed what it shows.
#pragma once

#include <cstdint>
#include <vector>

namespace kx {

// Display-data command 80 4E P1 00 with 1 to 255 bytes (P1: 01 the whole
// text, 03 the first piece, 02 a middle one, 00 the last). 0 for 90 00, the
// transport's status, else 0x88000044.
uint32_t ShowOnKey(void* dev, uint8_t p1, const uint8_t* data, uint32_t len);

// Signature fetch 80 C6 with the private-key file: the signature as the key
// gives it (its length is the key's), 0xE0020019 while the user has not
// confirmed, 0xE002001A for a refusal, 0x88000043 or 0x88000044 for other
// status words.
uint32_t FetchConfirmedSignature(void* dev, uint32_t priFid, std::vector<uint8_t>* sig);

// Repeats FetchConfirmedSignature every 100 ms for as long as the user has not
// confirmed (the key decides; there is no time limit).
uint32_t AwaitConfirmedSignature(void* dev, uint32_t priFid, std::vector<uint8_t>* sig);

}  // namespace kx
