// The seal types and their DER: one encoder, decoder and release per top
// type. Encoders write the whole element, outer SEQUENCE included; decoders
// take the contents of the outer SEQUENCE and store each member into the
// record the moment it is decoded.
#pragma once

#include <cstddef>

#include "Sealdex.h"
#include "der_reader.h"
#include "der_writer.h"

namespace sealdex {

constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagUtf8String = 0x0C;
constexpr uint8_t kTagIa5String = 0x16;
constexpr uint8_t kTagUtcTime = 0x17;
constexpr uint8_t kTagSequence = 0x30;

bool encodeSeal(DerWriter& w, const SealRecord* r);
bool encodeSealSign(DerWriter& w, const SealSignRecord* r);
bool encodeSignData(DerWriter& w, const SignDataRecord* r);
bool encodeSign(DerWriter& w, const SignRecord* r);

bool decodeSeal(DerReader& in, SealRecord* r);
bool decodeSealSign(DerReader& in, SealSignRecord* r);
bool decodeSignData(DerReader& in, SignDataRecord* r);
bool decodeSign(DerReader& in, SignRecord* r);

// Release what a decode attached, depth first, nulling each freed pointer;
// the record itself stays.
void releaseSeal(SealRecord& r);
void releaseSealSign(SealSignRecord& r);
void releaseSignData(SignDataRecord& r);
void releaseSign(SignRecord& r);

}  // namespace sealdex
