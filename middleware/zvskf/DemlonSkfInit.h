// Choice of the key type and binding of its SKF library.
//
// Key types come from the ini file "zvukey60006.ini" (read once per process):
// [global] total, and per type n a section [keyinfo<n>] with the library path
// and two texts (pid, vid) that must occur in the device path of a present
// USB device ("*" as vid matches any path). Type n is bound in library slot
// n-1; at most four types can be bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CDemlonSkf;

namespace zvskf {

constexpr uint32_t kSlotCount = 4;
constexpr uint32_t kNoKeyType = 0xFFFFFFFF;

struct KeyInfoEntry {
  uint32_t index = 0;  // key type, 1-based, the section number
  char pid[16] = {};
  char vid[16] = {};
  char path[260] = {};  // absolute after reading
  bool usable = false;  // false when a value did not fit its field
};

// Reads the ini file once; later calls return at once. Always 0.
uint32_t LoadInit();
// The 1-based key type of the first matching present USB device, or kNoKeyType.
uint32_t GetKeyType();
// The binding in use, or null before the first successful binding step.
CDemlonSkf* CurrentSkf();
// Every library bound so far, the one in use among them: a key type's library
// stays loaded, and its keys are reached again when that type is plugged.
std::vector<CDemlonSkf*> BoundSkfs();

// The ini path looked up: exeDir/<name> when it exists, else <ini_dir>/<name>.
std::string IniFilePath(const std::string& exeDir);

// Number of key types read and entry i (0-based), for diagnostics and tests.
uint32_t KeyTypeCount();
const KeyInfoEntry* KeyTypeEntry(uint32_t i);

// Frees every slot and forgets the ini, as a fresh process would start;
// for white-box tests of the binding (not reachable through the exports).
void ResetKeyTypes();

}  // namespace zvskf

// Makes the library of the plugged key's type the current binding: 0, or
// 0xFFFFFFFF when no configured type matches a present device, or the
// loader's code.
uint32_t ZVLoadSKFByKeyInfo();
