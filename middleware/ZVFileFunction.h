// Files in the first application of a key: creation, deletion, listing,
// attributes, reading and writing, and the file steps that the seal and
// challenge-pool stores share. File contents never reach the log (only
// their lengths).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zvskf/SkfHandles.h"

// Access rights of GM/T 0016 files.
constexpr ULONG kRightsAnyone = 0xFF;
constexpr ULONG kRightsUser = 0x10;

// A device argument of the file, seal and pool exports: the given name (at
// most 63 characters, else 0x2F0000E5), or the first device's name when null.
uint32_t ResolveDeviceName(const char* device, std::string& name);

// The SKF results that mean "no such file".
bool IsFileNotFound(uint32_t rv);

// Raw SKF results of the file steps on an open application.
uint32_t SkfFileSize(SkfSession& s, const char* file, uint32_t* size);
// Reads len bytes at offset into out (resized to what the key gave).
uint32_t SkfReadAt(SkfSession& s, const char* file, uint32_t offset, uint32_t len, std::vector<uint8_t>& out);
// Reads the whole file.
uint32_t SkfReadWhole(SkfSession& s, const char* file, std::vector<uint8_t>& out);
uint32_t SkfWriteAt(SkfSession& s, const char* file, uint32_t offset, const void* data, uint32_t len);
uint32_t SkfCreate(SkfSession& s, const char* file, uint32_t size, ULONG readRights, ULONG writeRights);
// Deletes a file; a failure is only logged (clean-up after another failure).
void SkfDeleteQuietly(SkfSession& s, const char* file);

// Inner operations behind the file exports: device as ResolveDeviceName gives it.
uint32_t ZVSecMiddlewarePubFunc_CreateFile(const char* device, const char* pin, const char* file, uint32_t size,
                                           uint32_t* retry);
uint32_t ZVSecMiddlewarePubFunc_DeleteFile(const char* device, const char* pin, const char* file, uint32_t* retry);
uint32_t ZVSecMiddlewarePubFunc_SKF_WriteFile(const char* device, const char* pin, const char* file,
                                              const unsigned char* data, uint32_t len, uint32_t* retry);
// *outLen: the capacity of out on entry. A null out gives the file's size
// and 0; a file larger than the capacity gives 0x2F0000E2 with its size in
// *outLen and nothing written; else *outLen is the number of bytes read.
uint32_t ZVSecMiddlewarePubFunc_SKF_ReadFile(const char* device, const char* file, unsigned char* out,
                                             uint32_t* outLen);
uint32_t ZVSecMiddlewarePubFunc_GetFileInfo(const char* device, const char* file, FILEATTRIBUTE* attr);
// The file names joined by ";" (out holds cap bytes); no file leaves out
// untouched.
uint32_t ZVSecMiddlewarePubFunc_EnumFiles(const char* device, char* out, size_t cap);

namespace op {
// The exports' steps: the device argument resolved, then the inner operation.
uint32_t CreateFile(const char* device, const char* pin, const char* file, uint32_t size, uint32_t* retry);
uint32_t DeleteFile(const char* device, const char* pin, const char* file, uint32_t* retry);
uint32_t WriteFile(const char* device, const char* pin, const char* file, const unsigned char* data, uint32_t len,
                   uint32_t* retry);
uint32_t ReadFile(const char* device, const char* file, unsigned char* out, uint32_t* outLen);
uint32_t GetFileInfo(const char* device, const char* file, FILEATTRIBUTE* attr);
uint32_t EnumFiles(const char* device, char* out);
}  // namespace op
