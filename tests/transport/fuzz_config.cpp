// Feeds outside bytes to the data-file readers, the INI model and the stored
// value decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "LinkryCipher.h"
#include "LinkryIni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string value;
  for (const char* key : {"20ab", "20a", "20b", "k"}) {
    if (linkry::profileLookup(text, std::string_view(key, 2), key, value, linkry::kProfileBuffer)) {
      std::vector<uint8_t> plain;
      linkry::decodeStoredValue(value, plain);
    }
  }
  std::vector<uint8_t> plain;
  linkry::decodeStoredValue(text, plain);

  linkry::IniModel model;
  model.parse(text);
  model.set("20", "20ab", "v");
  std::string once = model.serialize();
  linkry::IniModel again;
  again.parse(once);
  if (again.serialize() != once) __builtin_trap();  // a rewrite must be stable
  return 0;
}
