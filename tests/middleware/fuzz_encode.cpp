// Page text reaches the base64 decoders through signatures, decryption and key
// imports. Any text is decoded, plain and as PEM, into buffers of exactly the
// capacity given (so a write past it is caught), and what decodes must come
// back through an encode-decode round trip; the input bytes themselves must
// survive base64, base64 in lines with and without armour, and hex.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zvencode.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool isUpperHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Decodes base64 text with both decoders and checks the bytes come back alike.
void roundTrip(const std::vector<uint8_t>& bytes) {
  std::string b64 = zvencode::base64(bytes.data(), bytes.size());
  check(b64.size() == (bytes.size() + 2) / 3 * 4);
  std::vector<uint8_t> back;
  check(zvencode::base64Decode(b64.c_str(), back));
  // Texts under four characters give no bytes: one or two bytes encode to four.
  check(back == bytes);
  check(zvencode::base64DecodeLenient(b64) == bytes);
  std::string lines = zvencode::base64Lines(bytes.data(), bytes.size(), "-----BEGIN FUZZ-----", "-----END FUZZ-----");
  back.clear();
  check(zvencode::base64DecodePem(lines.c_str(), lines.size(), back));
  check(back == bytes);
  std::string bare = zvencode::base64Lines(bytes.data(), bytes.size());
  back.clear();
  check(zvencode::base64DecodePem(bare.c_str(), bare.size(), back));
  check(back == bytes);
}

// The classic form with a capacity taken from the input: either it fits and
// matches the string form, or it reports -2.
void classicDecode(const std::string& text, const std::vector<uint8_t>* expected, size_t cap, bool pem) {
  std::vector<unsigned char> out(cap);
  uint32_t len = 0xFFFFFFFF;
  int rc = pem ? Base64DecodePem(text.c_str(), static_cast<uint32_t>(text.size()), out.data(), &len, cap)
               : Base64Decode(text.c_str(), out.data(), &len, cap);
  if (!expected) {
    check(rc != 0 || (pem && text.empty()));
    return;
  }
  if (rc == -2) {
    check(expected->size() > cap);
    return;
  }
  check(rc == 0);
  if (pem && text.empty()) return;
  check(len == expected->size());
  check(len == 0 || std::memcmp(out.data(), expected->data(), len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string upToNul(text.c_str());
  size_t cap = size ? data[0] : 0;

  std::vector<uint8_t> plain;
  bool plainOk = zvencode::base64Decode(text.c_str(), plain);
  check(plain.size() <= upToNul.size() / 4 * 3);
  if (plainOk) roundTrip(plain);
  classicDecode(upToNul, plainOk ? &plain : nullptr, cap, false);

  std::vector<uint8_t> pem;
  bool pemOk = zvencode::base64DecodePem(upToNul.c_str(), upToNul.size(), pem);
  if (pemOk) roundTrip(pem);
  classicDecode(upToNul, pemOk ? &pem : nullptr, cap, true);

  // The lenient form takes any text (NULs included) and gives at most three
  // bytes per four characters, rounded up for a last partial group.
  std::vector<uint8_t> lenient = zvencode::base64DecodeLenient(text);
  check(lenient.size() <= (size * 3 + 3) / 4);
  roundTrip(lenient);

  std::vector<uint8_t> bytes(data, data + size);
  roundTrip(bytes);

  std::string h = zvencode::hex(data, size);
  check(h.size() == 2 * size && isUpperHex(h));
  std::vector<char> hexOut(2 * size);
  check(HexEncodeBytes(data, static_cast<int>(size), hexOut.data(), hexOut.size()) == 0);
  check(size == 0 || std::memcmp(hexOut.data(), h.data(), h.size()) == 0);
  if (size) check(HexEncodeBytes(data, static_cast<int>(size), hexOut.data(), hexOut.size() - 1) == -2);

  std::string b64 = zvencode::base64(data, size);
  std::vector<char> encOut(b64.size() + 1);
  check(Base64Encode(data, static_cast<int>(size), encOut.data(), encOut.size()) == 0);
  check(std::strcmp(encOut.data(), b64.c_str()) == 0);
  check(Base64Encode(data, static_cast<int>(size), encOut.data(), encOut.size() - 1) == -2);

  std::string lines = zvencode::base64Lines(data, size);
  std::vector<char> linesOut(lines.size() + 1);
  uint32_t linesLen = 0;
  check(Base64EncodeLines(data, static_cast<int>(size), linesOut.data(), &linesLen, linesOut.size(), "", "") == 0);
  check(linesLen == lines.size() && std::strcmp(linesOut.data(), lines.c_str()) == 0);
  return 0;
}
