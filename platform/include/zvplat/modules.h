// Loading of companion libraries and the folders they are found in.
#pragma once

#include <cstdint>
#include <string>

namespace zvplat {

// Windows error numbers that callers of module loading report.
enum : uint32_t {
  kErrModNotFound = 126,   // file missing or not loadable
  kErrProcNotFound = 127,  // name missing from the library
  kErrBadExeFormat = 193,  // not a loadable library for this machine
};

// Folder (no trailing slash) of the shared object or program containing addr.
std::string moduleDir(const void* addr);
// Address at which the shared object or program containing addr is loaded
// (0 when unknown).
uintptr_t moduleBase(const void* addr);
// Folder of the running program, from /proc/self/exe ("" when unknown).
std::string exeDir();
// File name of the running program without folder and extension, at most 64 characters.
std::string exeName();
// dir + "/" + name, or name unchanged when it is already absolute.
std::string joinPath(const std::string& dir, const std::string& name);

// Why the file at path may not choose or be code to load, "" when it may: it
// must be a regular file, and it and every folder above it (symbolic links
// resolved) owned by the current user or root and not writable by group or
// others (mayNameCode in settings.h); a folder others may write is accepted
// only with its sticky bit, where nobody else can rename what lies in it.
// Libraries and files that list libraries are checked so.
std::string codeFileRefusal(const std::string& path);

// dlopen by absolute path (relative paths are refused with kErrModNotFound),
// of a file codeFileRefusal() accepts (else kErrModNotFound and *detail says
// why). On failure returns null, sets *err to 126 or 193 and *detail to the
// refusal or dlerror().
void* loadModule(const std::string& absPath, uint32_t* err, std::string* detail = nullptr);
// dlsym; on failure null and *err = 127.
void* moduleSymbol(void* module, const char* name, uint32_t* err = nullptr);
// Text of this thread's last failure of dlopen or dlsym ("" when none), taken
// so that what the C library holds for it is released at once: a thread that
// is still ending when the process exits would otherwise hold it then.
// loadModule and moduleSymbol take it themselves.
std::string takeLoaderError();
void unloadModule(void* module);

}  // namespace zvplat
