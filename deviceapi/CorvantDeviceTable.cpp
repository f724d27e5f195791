// The device table: the transport's reader names in 32 entries, each with the
// serial text of the key last connected there and its container-cache flag.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "CorvantCore.h"

namespace kx {

namespace {

constexpr size_t kEntries = 32;
constexpr size_t kNameSize = 32;
constexpr uint32_t kListSize = 400;

struct KXDeviceEntry {
  int32_t containerCacheFlag;
  char readerName[kNameSize];
  char serialText[32];
};

std::mutex g_tableMu;
KXDeviceEntry g_table[kEntries];
size_t g_used = 0;

KXDeviceEntry* byName(const char* reader) {
  const size_t n = BoundedLen(reader, kNameSize - 1);
  if (n == 0 || n >= kNameSize) return nullptr;
  for (size_t i = 0; i < g_used; ++i)
    if (std::strlen(g_table[i].readerName) == n && std::memcmp(g_table[i].readerName, reader, n) == 0)
      return &g_table[i];
  return nullptr;
}

// Enters the names of the transport's list that the table does not hold yet.
// Names stay for the life of the process; a key that appears later gets a
// free entry (names of 32 characters or more are not entered).
uint32_t addListed() {
  std::vector<char> list(kListSize, 0);
  int32_t len = static_cast<int32_t>(kListSize), count = 0;
  const uint32_t rc = Call(Dm().DMListReaders, list.data(), &len, &count);
  if (rc != 0) return rc;
  list.back() = 0;
  const char* p = list.data();
  for (int32_t i = 0; i < count && *p && p < list.data() + kListSize - 1; ++i) {
    const size_t n = std::strlen(p);
    if (n < kNameSize && !byName(p) && g_used < kEntries) {
      std::memcpy(g_table[g_used].readerName, p, n + 1);
      ++g_used;
    }
    p += n + 1;
  }
  return 0;
}

}  // namespace

uint32_t LoadDeviceTable() {
  std::lock_guard<std::mutex> g(g_tableMu);
  return g_used == 0 ? addListed() : 0;
}

uint32_t EnterSerial(const char* reader, const std::string& serialText) {
  std::lock_guard<std::mutex> g(g_tableMu);
  KXDeviceEntry* e = byName(reader);
  if (!e && addListed() == 0) e = byName(reader);
  if (!e) return kNotFound;
  std::snprintf(e->serialText, sizeof e->serialText, "%s", serialText.c_str());
  return 0;
}

uint32_t SerialOfReader(const char* reader, std::string* serialText) {
  std::lock_guard<std::mutex> g(g_tableMu);
  const KXDeviceEntry* e = byName(reader);
  if (!e || e->serialText[0] == 0) return kNotFound;
  *serialText = e->serialText;
  return 0;
}

bool SerialListed(const std::string& serialText) {
  std::lock_guard<std::mutex> g(g_tableMu);
  for (size_t i = 0; i < g_used; ++i)
    if (serialText == g_table[i].serialText) return true;
  return false;
}

void ForgetRemoved(const char* reader) {
  std::lock_guard<std::mutex> g(g_tableMu);
  if (KXDeviceEntry* e = byName(reader)) e->containerCacheFlag = 0;
}

bool ContainerCacheFlag(const char* reader) {
  std::lock_guard<std::mutex> g(g_tableMu);
  const KXDeviceEntry* e = byName(reader);
  return e && e->containerCacheFlag != 0;
}

uint32_t SetContainerCacheFlag(const char* reader) {
  std::lock_guard<std::mutex> g(g_tableMu);
  KXDeviceEntry* e = byName(reader);
  if (!e) return kNotFound;
  e->containerCacheFlag = 1;
  return 0;
}

}  // namespace kx
