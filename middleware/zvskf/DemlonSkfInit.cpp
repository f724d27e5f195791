/*
 * Reads the key-type table once per process, finds the type whose pid and vid texts occur in a
 * present USB device's path, and binds that type's SKF library in slot type minus one. LoadInit
 * fills g_table from the ini, or from one default entry when the ini is absent, refused or
 * unparsable. GetKeyType matches devices against the table, and ZVLoadSKFByKeyInfo loads or reuses
 * the slot and points g_current at it through makeCurrent. Apart from ResetKeyTypes, nothing here
 * unloads a slot, so switching back to a type only moves g_current.
 */
#include "DemlonSkfInit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <iniparser.h>
}

#include "DemlonSkf.h"
#include "MidLog.h"
#include "MidSettings.h"
#include "zvplat/devices.h"
#include "zvplat/files.h"
#include "zvplat/modules.h"

namespace zvskf {

namespace {

// The key type used without an ini file: the software key beside the
// middleware, chosen for devices of the maker's vendor id. An entry's "pid"
// and "vid" are two texts a device path must hold; the default puts the
// vendor id in the first and matches anything with the second.
constexpr const char* kDefaultLibrary = "libsoftskf.so";
constexpr const char* kDefaultVendorMatch = "vid_565a";
constexpr const char* kDefaultAnyMatch = "*";
constexpr const char* kDefaultServer = "http://127.0.0.1:8088";

// currentIndex holds the 0-based slot, not the 1-based type; currentPid and currentVid copy the
// bound entry's texts so the next binding can tell whether it is already in use.
struct KeyTypeTable {
  uint32_t currentIndex = 0;
  uint32_t count = 0;
  char currentPid[16] = {};
  char currentVid[16] = {};
  KeyInfoEntry entries[kSlotCount];
  char server[256] = {};
  bool initialised = false;
};

KeyTypeTable g_table;
CDemlonSkf g_slots[kSlotCount];
CDemlonSkf* g_current = nullptr;

// Installed as iniparser's error callback so that parse errors of the ini print nothing.
int silentIniErrors(const char*, ...) { return 0; }

// Copies src into a fixed field; false (field left empty) when it does not fit.
template <size_t N>
bool copyField(char (&dst)[N], const char* src) {
  // Emptied first so that a refused copy never leaves old text behind. With N = 16, a 16-character
  // src gives n = 16 >= N and is refused, because the terminator needs a byte.
  dst[0] = '\0';
  if (!src) return false;
  size_t n = std::strlen(src);
  if (n >= N) return false;
  std::memcpy(dst, src, n + 1);
  return true;
}

// "/etc/zv.ini" gives "/etc", "/zv.ini" gives "/", and "zv.ini" gives ".".
std::string dirOf(const std::string& path) {
  size_t s = path.find_last_of('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : path.substr(0, s);
}

void setDefaultKeyType() {
  KeyInfoEntry& e = g_table.entries[0];
  e = KeyInfoEntry{};
  e.index = 1;
  copyField(e.pid, kDefaultVendorMatch);
  copyField(e.vid, kDefaultAnyMatch);
  // The library is looked for beside the module that holds this function; the entry stays unusable
  // when the joined path exceeds 259 characters.
  std::string lib = zvplat::joinPath(zvplat::moduleDir(reinterpret_cast<const void*>(&setDefaultKeyType)), kDefaultLibrary);
  e.usable = copyField(e.path, lib.c_str());
  g_table.count = 1;
}

void readIni(dictionary* ini, const std::string& iniDir) {
  copyField(g_table.server, iniparser_getstring(ini, "online:server", kDefaultServer));
  int total = iniparser_getint(ini, "global:total", 1);
  // A negative total reads no entries. Anything above kSlotCount is cut, so total = 6 reads
  // keyinfo1 to keyinfo4 only.
  if (total < 0) total = 0;
  if (static_cast<uint32_t>(total) > kSlotCount) {
    MLOG(zvlog::E, 0, "total = %d, only %u key types can be bound", total, kSlotCount);
    total = static_cast<int>(kSlotCount);
  }
  for (int n = 1; n <= total; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, "keyinfo%d:path", n);
    const char* path = iniparser_getstring(ini, key, nullptr);
    std::snprintf(key, sizeof key, "keyinfo%d:pid", n);
    const char* pid = iniparser_getstring(ini, key, nullptr);
    std::snprintf(key, sizeof key, "keyinfo%d:vid", n);
    const char* vid = iniparser_getstring(ini, key, nullptr);
    MLOG(zvlog::D, 0, "[%d]path:[%s]", n, path ? path : "");
    MLOG(zvlog::D, 0, "[%d]pid:[%s]", n, pid ? pid : "");
    MLOG(zvlog::D, 0, "[%d]vid:[%s]", n, vid ? vid : "");

    KeyInfoEntry& e = g_table.entries[n - 1];
    e = KeyInfoEntry{};
    e.index = static_cast<uint32_t>(n);
    // A relative library path belongs to the ini's folder, never to the
    // working directory of the host program.
    std::string full = path && *path ? zvplat::joinPath(iniDir, path) : std::string();
    // Any missing or too-long value marks the entry unusable but keeps its index, so type numbers
    // still equal section numbers.
    bool ok = copyField(e.pid, pid) && copyField(e.vid, vid) && !full.empty() && copyField(e.path, full.c_str());
    if (!ok) MLOG(zvlog::E, 0, "[%d] key type ignored: a value is missing or too long", n);
    e.usable = ok;
  }
  // The count includes unusable entries, which GetKeyType skips.
  g_table.count = static_cast<uint32_t>(total);
}

void makeCurrent(uint32_t slot) {
  const KeyInfoEntry& e = g_table.entries[slot];
  g_current = &g_slots[slot];
  copyField(g_table.currentPid, e.pid);
  copyField(g_table.currentVid, e.vid);
  g_table.currentIndex = slot;
}

}  // namespace

std::string IniFilePath(const std::string& exeDir) {
  std::string refused;
  std::string name = MidSettings().get("103", &refused);
  if (!refused.empty()) MLOG(zvlog::W, 0, "%s", refused.c_str());
  // The copy beside the executable wins only when it is a regular file; otherwise the ini_dir
  // setting decides.
  if (!exeDir.empty()) {
    std::string local = zvplat::joinPath(exeDir, name);
    if (zvplat::isRegularFile(local)) return local;
  }
  std::string dir = MidSettings().get("ini_dir", &refused);
  if (!refused.empty()) MLOG(zvlog::W, 0, "%s", refused.c_str());
  return zvplat::joinPath(dir, name);
}

uint32_t LoadInit() {
  // Later calls return without reading; only ResetKeyTypes clears the flag.
  if (g_table.initialised) return 0;
  std::string iniPath = IniFilePath(zvplat::exeDir());
  MLOG(zvlog::I, 0, "inifilename = %s", iniPath.c_str());
  for (auto& e : g_table.entries) e = KeyInfoEntry{};
  g_table.count = 0;
  g_table.server[0] = '\0';

  iniparser_set_error_callback(silentIniErrors);
  dictionary* ini = nullptr;
  if (zvplat::isRegularFile(iniPath)) {
    // The ini chooses the libraries loaded: taken only from a file (and
    // folders) of this user or root that nobody else may change.
    const std::string refused = zvplat::codeFileRefusal(iniPath);
    if (refused.empty())
      ini = iniparser_load(iniPath.c_str());
    else
      MLOG(zvlog::E, 0, "key-type ini refused, the default key type is used: %s", refused.c_str());
  }
  // ini is null when the file is absent, refused by codeFileRefusal, or unparsable; all three fall
  // back to the default entry.
  if (ini) {
    readIni(ini, dirOf(iniPath));
    iniparser_freedict(ini);
  } else {
    MLOG(zvlog::I, 0, "iniparser_load failed, use default value");
    copyField(g_table.server, kDefaultServer);
    setDefaultKeyType();
  }
  g_table.initialised = true;
  return 0;
}

uint32_t GetKeyType() {
  MLOG(zvlog::D, 0, "GetKeyType");
  uint32_t type = kNoKeyType;
  for (const auto& dev : zvplat::presentUsbDevices()) {
    const char* path = dev.devicePath.c_str();
    // The inner loop stops at the first matching entry and the outer loop at the first matching
    // device, so device order comes before entry order. A path holding "vid_565a" matches the
    // default entry, whose vid is "*".
    for (uint32_t i = 0; i < g_table.count && type == kNoKeyType; ++i) {
      const KeyInfoEntry& e = g_table.entries[i];
      if (!e.usable) continue;
      // Matching is case-sensitive substring search; device paths are lower case, so pid and vid
      // texts must be too.
      if (std::strstr(path, e.pid) && (std::strcmp(e.vid, "*") == 0 || std::strstr(path, e.vid))) type = e.index;
    }
    if (type != kNoKeyType) break;
  }
  MLOG(zvlog::D, 0, "### GetKeyType Finish keytype = %d ###", static_cast<int>(type));
  return type;
}

CDemlonSkf* CurrentSkf() { return g_current && g_current->usable() ? g_current : nullptr; }

std::vector<CDemlonSkf*> BoundSkfs() {
  std::vector<CDemlonSkf*> bound;
  for (auto& slot : g_slots)
    if (slot.usable()) bound.push_back(&slot);
  return bound;
}

uint32_t KeyTypeCount() { return g_table.count; }

const KeyInfoEntry* KeyTypeEntry(uint32_t i) { return i < g_table.count ? &g_table.entries[i] : nullptr; }

void ResetKeyTypes() {
  g_current = nullptr;
  for (auto& slot : g_slots) slot.Unload();
  g_table = KeyTypeTable{};
}

}  // namespace zvskf

uint32_t ZVLoadSKFByKeyInfo() {
  using namespace zvskf;
  MLOG(zvlog::D, 0, "ZVLoadSKFByKeyInfo");
  LoadInit();
  uint32_t t = GetKeyType();
  // 0 and values above count cannot name an entry, so they are reported like no match.
  if (t == 0 || t == kNoKeyType || t > g_table.count) {
    MLOG(zvlog::E, kNoKeyType, "GetKeyType Return, nKeyType = %d", static_cast<int>(t));
    return kNoKeyType;
  }
  uint32_t slot = t - 1;
  const KeyInfoEntry& e = g_table.entries[slot];
  uint32_t rv = 0;
  // The same slot with the same pid is already current, so nothing is loaded or switched.
  if (g_current && g_current->usable() && g_table.currentIndex == slot && std::strcmp(e.pid, g_table.currentPid) == 0) {
    MLOG(zvlog::D, 0, "### Already Load Libray,Finish!!! ###");
  } else if (g_slots[slot].usable()) {
    makeCurrent(slot);
  } else {
    // On failure g_current keeps the previous binding and the loader's code is returned.
    rv = g_slots[slot].SKF_LoadLibrary(e.path);
    if (rv == 0) {
      makeCurrent(slot);
      MLOG(zvlog::I, 0, "### Load Libary Success Path = [%s] ###", e.path);
    } else {
      MLOG(zvlog::E, rv, "### Load Libary Failed Path = [%s] ###", e.path);
    }
  }
  MLOG(zvlog::D, rv, "### Load SKF Finish rv = 0x%08x ###", rv);
  return rv;
}
