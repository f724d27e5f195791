// The process's change registry: for each of the eight fixed reader names,
// twenty registrations of insert and remove callbacks. Guarded by a mutex.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linkry {

using DevChgCallback = void (*)(void* param);

constexpr int kRegistrationsPerName = 20;
constexpr size_t kRegistryNameLen = 40;

// Fills the entries' names with the fixed reader names (Init does, each call).
void fillRegistryNames();
// Stores a registration for the entry named exactly name. *index gets the
// registration's number (kRegistrationsPerName when the entry is full: then
// nothing is stored). false when no entry has that name.
bool registerChangeFunc(const char* name, DevChgCallback onInsert, DevChgCallback onRemove, void* param,
                        int* index);
// Registration 0's insert (or remove) callback of the entry named name, when
// one is stored; false otherwise.
bool firstCallback(const char* name, bool insert, DevChgCallback* fn, void** param);
// Starts a thread that calls the first registration's callback for name.
void dispatchChange(const char* name, bool insert);

// Forgets every name and registration (tests only).
void clearRegistry();

}  // namespace linkry
