// Configuration values of the device stack, kept enciphered in INI data files.
// A key's section is its first two characters; keys beginning "10" live in the
// language data file of the user's interface language, every other key in the
// configuration data file.
#pragma once

#include <cstdint>
#include <string>

namespace linkry {

constexpr size_t kMaxPath = 260;

// The user's interface language as a Windows language id (0x0804 for
// simplified Chinese as used in mainland China), from LC_ALL, LC_MESSAGES or
// LANG.
uint16_t uiLanguageId();

// Path of the data file for key, in the transport's configuration folder or,
// with systemFolder, in the machine-wide folder. 0 or a Windows error number.
uint32_t configFilePath(const char* key, bool systemFolder, std::string& path);

uint32_t getConfigValueString(const char* key, char* value, int* length, const char* defaultValue,
                              const char* dataFile);
uint32_t getConfigValueInt(const char* key, int* value, int defaultValue, const char* dataFile);
uint32_t setConfigValueString(const char* key, const char* value, int length, const char* dataFile);
uint32_t setConfigValueInt(const char* key, int value, const char* dataFile);

}  // namespace linkry
