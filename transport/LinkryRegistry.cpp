/*
 * Keeps the change callbacks for the fixed reader names in one process-wide table under a mutex.
 * fillRegistryNames must run before registering, since entries with empty names never match.
 * registerChangeFunc fills the first free registration, and dispatchChange reads registration 0
 * under the lock and runs it on a detached thread outside the lock.
 */
#include "LinkryRegistry.h"

#include <cstring>
#include <mutex>
#include <thread>

#include "LinkryKinds.h"
#include "zvlog.h"

namespace linkry {

namespace {

struct Registration {
  int used = 0;
  DevChgCallback onInsert = nullptr;
  DevChgCallback onRemove = nullptr;
  void* param = nullptr;
};

struct DevChgEntry {
  char name[kRegistryNameLen] = {};
  Registration regs[kRegistrationsPerName];
};

struct Registry {
  std::mutex mu;
  DevChgEntry entries[kFixedNameCount];
};

Registry& registry() {
  // Allocated once and never deleted, so no destructor runs at process exit.
  static Registry* r = new Registry;  // lives as long as the process
  return *r;
}

DevChgEntry* findEntry(Registry& r, const char* name) {
  for (auto& e : r.entries)
    if (e.name[0] && std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

}  // namespace

void fillRegistryNames() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (int i = 0; i < kFixedNameCount; ++i)
    std::snprintf(r.entries[i].name, kRegistryNameLen, "%s", kFixedReaderNames[i]);
}

bool registerChangeFunc(const char* name, DevChgCallback onInsert, DevChgCallback onRemove, void* param,
                        int* index) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  DevChgEntry* e = findEntry(r, name);
  if (!e) return false;
  int i = 0;
  while (i < kRegistrationsPerName && e->regs[i].used) ++i;
  if (i < kRegistrationsPerName) e->regs[i] = Registration{1, onInsert, onRemove, param};
  if (index) *index = i;
  return true;
}

bool firstCallback(const char* name, bool insert, DevChgCallback* fn, void** param) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  DevChgEntry* e = findEntry(r, name);
  if (!e || !e->regs[0].used) return false;
  *fn = insert ? e->regs[0].onInsert : e->regs[0].onRemove;
  *param = e->regs[0].param;
  return *fn != nullptr;
}

void dispatchChange(const char* name, bool insert) {
  DevChgCallback fn = nullptr;
  void* param = nullptr;
  if (!firstCallback(name, insert, &fn, &param)) return;
  ZVLOG(zvlog::I, 0, "%s callback for %s", insert ? "insert" : "remove", name);
  try {
    // Detached, so nothing waits for the callback, and because the mutex is no longer held the
    // callback may call back into the registry.
    std::thread([fn, param] { fn(param); }).detach();
  } catch (const std::system_error&) {
    ZVLOG(zvlog::E, 0, "callback thread not started");
  }
}

void clearRegistry() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  // Names are cleared too, so fillRegistryNames is needed before registering again.
  for (auto& e : r.entries) e = DevChgEntry{};
}

}  // namespace linkry
