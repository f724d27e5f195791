/*
 * Reads and writes configuration values kept enciphered in INI data files. A key's first two
 * characters name its section and, through isLanguageKey, choose between the language data file
 * and the configuration data file. chooseDataFile prefers an explicit dataFile, then the per-user
 * folder, then the machine-wide one. Reads fall back to the caller's default when no file or entry
 * is found, but return the decoding error when a stored value does not decipher. Integers travel
 * as lowercase hexadecimal text through the string functions.
 */
#include "LinkryConfig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "LinkryCipher.h"
#include "LinkryIni.h"
#include "LinkrySettings.h"
#include "LinkryStatus.h"
#include "zvlog.h"
#include "zvplat/files.h"

namespace linkry {

namespace {

constexpr uint16_t kLangChineseSimplified = 0x0804;
constexpr uint16_t kLangEnglishUs = 0x0409;
// The integer read keeps at most 15 hexadecimal characters (a 16-byte buffer).
constexpr size_t kIntTextMax = 15;

// Up to the first two characters, so a one-character key is its own section.
std::string sectionOf(const char* key) { return std::string(key, strnlen(key, 2)); }

// The section is read as hexadecimal: "10ab" gives section "10" and value 0x10, so the language
// file; "1" gives 1 and "0x" gives 0.
bool isLanguageKey(const char* key) { return std::strtoul(sectionOf(key).c_str(), nullptr, 16) == 0x10; }

// The caller's file, else the file in the configuration folder when it
// exists there, else the one in the machine-wide folder.
uint32_t chooseDataFile(const char* key, const char* dataFile, std::string& path) {
  if (dataFile) {
    path = dataFile;
    return kOk;
  }
  if (uint32_t rc = configFilePath(key, false, path)) return rc;
  if (zvplat::pathExists(path)) return kOk;
  // When the per-user file is absent, the machine-wide path is returned without checking that it
  // exists; a missing file then reads as empty.
  return configFilePath(key, true, path);
}

bool pathTooLong(const char* dataFile) { return dataFile && std::strlen(dataFile) > kMaxPath; }

void copyDefault(const char* defaultValue, char* value, int* length) {
  size_t n = std::strlen(defaultValue);
  std::memcpy(value, defaultValue, n + 1);
  *length = int(n);
}

}  // namespace

uint16_t uiLanguageId() {
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* v : vars) {
    const char* loc = std::getenv(v);
    // The first set, non-empty variable decides alone, so LC_ALL=C together with LANG=zh_CN.UTF-8
    // gives English.
    if (!loc || !*loc) continue;
    // zh_CN must end there or go on with a codeset or modifier: zh_CN.UTF-8 matches, zh_CNX and
    // zh_TW do not.
    if (std::strncmp(loc, "zh_CN", 5) == 0 && (loc[5] == '\0' || loc[5] == '.' || loc[5] == '@'))
      return kLangChineseSimplified;
    return kLangEnglishUs;
  }
  return kLangEnglishUs;
}

uint32_t configFilePath(const char* key, bool systemFolder, std::string& path) {
  std::string folder = systemFolder ? zvplat::platformSettings().get("machine_dir") : settings().get("config_dir");
  unsigned id = 65532;
  // Ids of the customisation table: 65532 for the configuration file, 65533 or 65534 for the
  // language file.
  if (isLanguageKey(key)) id = uiLanguageId() == kLangChineseSimplified ? 65533 : 65534;
  std::string name = settings().get(id);
  // An unset name or folder is reported as 1814, which getConfigValueString turns into the
  // default.
  if (name.empty() || folder.empty()) return kWinResourceNameNotFound;
  path = folder + "/" + name;
  return kOk;
}

uint32_t getConfigValueString(const char* key, char* value, int* length, const char* defaultValue,
                              const char* dataFile) {
  if (!key || !value || !length || !defaultValue || !*key || pathTooLong(dataFile)) return kWinInvalidParameter;
  std::string path;
  if (chooseDataFile(key, dataFile, path) != kOk) {
    copyDefault(defaultValue, value, length);
    return kOk;
  }
  std::string text;
  // A missing file, a missing entry and an empty entry all give the default with success.
  if (!profileRead(path, sectionOf(key), key, text, kProfileBuffer) || text.empty()) {
    copyDefault(defaultValue, value, length);
    return kOk;
  }
  std::vector<uint8_t> plain;
  uint32_t rc = decodeStoredValue(text, plain);
  // A value that is present but undecodable is an error rather than the default, and length is
  // zeroed.
  if (rc) {
    ZVLOG(zvlog::E, rc, "value of %s does not decipher", key);
    *length = 0;
    return rc;
  }
  // The plaintext is copied without a terminator, and length is its byte count.
  if (!plain.empty()) std::memcpy(value, plain.data(), plain.size());
  *length = int(plain.size());
  // The local plaintext goes to wipe before the vector is released.
  wipe(plain);
  return kOk;
}

uint32_t getConfigValueInt(const char* key, int* value, int defaultValue, const char* dataFile) {
  if (!key || !value) return kWinInvalidParameter;
  char def[16];
  // The default as hex text so that the string read can return it: 255 becomes "ff", -1 becomes
  // "ffffffff".
  std::snprintf(def, sizeof def, "%x", unsigned(defaultValue));
  char text[kProfileBuffer] = {};
  int len = 0;
  uint32_t rc = getConfigValueString(key, text, &len, def, dataFile);
  if (rc) return rc;
  if (size_t(len) > kIntTextMax) {
    ZVLOG(zvlog::E, kWinInvalidData, "value of %s has %d characters", key, len);
    return kWinInvalidData;
  }
  // Decoded values arrive unterminated; stored "1a" gives 26, and text that is not hex parses as
  // 0.
  text[len] = '\0';
  *value = int(std::strtoul(text, nullptr, 16));
  return kOk;
}

uint32_t setConfigValueString(const char* key, const char* value, int length, const char* dataFile) {
  // The key must survive an INI write and read unchanged before anything is enciphered; a zero
  // length is rejected, so empty values cannot be stored.
  if (!key || !value || length <= 0 || !*key || pathTooLong(dataFile) || !iniKeyStorable(key) ||
      !iniEntryReadsBack(sectionOf(key), key))
    return kWinInvalidParameter;
  std::string text;
  uint32_t rc = encodeStoredValue(reinterpret_cast<const uint8_t*>(value), size_t(length), text);
  if (rc) {
    ZVLOG(zvlog::E, rc, "value of %d bytes for %s not stored", length, key);
    return rc;
  }
  std::string path;
  // Unlike reading, failing to find a file name is returned as an error; iniWriteEntry does not
  // create a missing file.
  if ((rc = chooseDataFile(key, dataFile, path))) return rc;
  rc = iniWriteEntry(path, sectionOf(key), key, text);
  if (rc) ZVLOG(zvlog::E, rc, "writing %s failed", key);
  return rc;
}

uint32_t setConfigValueInt(const char* key, int value, const char* dataFile) {
  if (!key) return kWinInvalidParameter;
  char text[16];
  // This is the same hex text that getConfigValueInt reads back; n excludes the terminator, which
  // is not stored.
  int n = std::snprintf(text, sizeof text, "%x", unsigned(value));
  return setConfigValueString(key, text, n, dataFile);
}

}  // namespace linkry
