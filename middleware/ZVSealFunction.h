// Electronic seals on the key: up to ten seals, each stored whole (its DER)
// in a file of its own, and the directory "SEAL_MANAGE_FILE" that maps the
// name a page gives a seal to that file. Seals are decoded with the seal
// codec (libSealdex.so).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The directory on the key: ten records of 200 bytes from offset 0 (the
// file id, 40 bytes, then the seal's name, 160 bytes, both NUL-padded),
// then 48 bytes that are zero except while a write is under way: its intent,
// the id of the seal file it makes (32 bytes, NUL-padded) and the first 16
// bytes of the SM3 of the seal's name. A write records its intent before it
// makes the seal file and clears it with the record; a delete records it
// with the cleared record and clears it once the file is gone. An intent
// whose id no record lists names the seal file of a write or delete cut
// short.
constexpr const char kSealDirFile[] = "SEAL_MANAGE_FILE";
constexpr uint32_t kSealDirSize = 2048;
constexpr size_t kSealRecords = 10;
constexpr size_t kSealRecordSize = 200;
constexpr size_t kSealIdField = 40;
constexpr size_t kSealNameField = 160;
constexpr size_t kSealIdMax = 31;
constexpr size_t kSealIntentAt = kSealRecords * kSealRecordSize;
constexpr size_t kSealIntentIdField = 32;
constexpr size_t kSealIntentDigest = 16;
constexpr size_t kSealNameMax = kSealNameField - 1;
// The largest seal (DER) the key takes.
constexpr size_t kSealMaxSize = 32768;

// The file id of a seal: version 2 its esID, version 4 the first 16 bytes of
// the SM3 of its DER in upper-case hex, both cut to 31 characters.
// 87 for another version, 0x30000013 for a seal that does not decode.
uint32_t GetSealId(int version, const std::vector<uint8_t>& der, std::string& id);
// The description line of a seal's DER.
uint32_t GetSealInfo(const std::vector<uint8_t>& der, std::string& line);

// Inner operations. Names must be non-empty and at most 159 bytes
// (0x2F0000E5); PIN failures return the SKF code with the tries left in *retry.
uint32_t ZVSecMiddlewarePubFunc_WriteSealNew(const char* device, const char* name, int version,
                                             const std::vector<uint8_t>& der, const char* pin, uint32_t* retry);
uint32_t ZVSecMiddlewarePubFunc_GetSealListNew(const char* device, std::string& list);
uint32_t ZVSecMiddlewarePubFunc_GetSealNew(const char* device, const char* name, std::string& line);
uint32_t DeleteSealNew(const char* device, const char* name, const char* pin, uint32_t* retry);

namespace op {
// seal: base64 of the DER (with or without PEM armour).
uint32_t WriteSeal(const char* device, const char* name, int version, const char* seal, const char* pin,
                   uint32_t* retry);
// Outputs with *outLen as the capacity; 0x2F0000E2 with the length needed.
uint32_t GetSealList(const char* device, char* out, uint32_t* outLen);
uint32_t GetSeal(const char* device, const char* name, char* out, uint32_t* outLen);
uint32_t DeleteSeal(const char* device, const char* name, const char* pin, uint32_t* retry);
}  // namespace op
