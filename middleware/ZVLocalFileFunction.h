// Local files: the paths callers name, whole-file reading and writing,
// folder creation, the file chooser of the dialog library, and a file's
// content as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zvplat/localfiles.h"

// The longest path a caller may name, in bytes after conversion; a longer
// one is refused, never cut.
constexpr size_t kMaxLocalPath = 4095;

// A path named by a caller (system code page): converted to the file
// system's UTF-8 and made canonical. The places the middleware and its
// companions keep for themselves (the software key's store, the software
// certificates, settings files, the log folder, the key-type ini, the
// libraries' folder) are refused. 0, 0x2F0000E5 for a refused path, or the
// system's code when the path does not resolve.
uint32_t CallerPath(const char* path, std::string& fsPath);
// A caller's file opened for reading (codes as CallerPath, then the system's
// code of the open).
uint32_t OpenCallerFile(const char* path, zvplat::FileReader& file);
// A caller's target: the temporary file beside it is made (codes as
// OpenCallerFile).
uint32_t BeginCallerTarget(const char* path, zvplat::FileReplacer& target);

// A caller-file result as the transfers and file operations answer it: a
// refused path stays 0x2F0000E5, anything else is 0x2F000085.
uint32_t LocalFileCode(uint32_t rv);

// Whole file of a path the middleware chose: data null asks for the size
// only. 0, the system's code, or 0x2F0000E1 for a file that does not fit
// the 32-bit sizes.
uint32_t ZVSecMiddlewarePubFunc_ReadLocalFile(const std::string& path, std::vector<unsigned char>* data,
                                              uint32_t* size);
// Writes a whole file (owner-only when new): rewrite 0 refuses an existing
// one with 80; a short write gives 87; the target changes only when the
// whole content is on disk.
uint32_t ZVSecMiddlewarePubFunc_WriteLocalFile(const std::string& path, const unsigned char* data, size_t len,
                                               uint32_t rewrite);
// 0 when the folder exists or was made (every missing level, owner-only).
uint32_t ZVSecMiddlewarePubFunc_MakeDir(const std::string& path);
// Makes every missing level of path ("/" and "\" separate levels); 87 for
// an empty path, else 0 or the system's code.
uint32_t MakepDirectoryRecursion(const std::string& path);
bool LocalFileExists(const std::string& path);
// The file chooser: 0 with the path (ZVCTRL_LOCAL_PATH_SIZE bytes),
// 0x2F000082, 0x2F000083, or 0x2F000084 when the user cancelled.
uint32_t ZVSecMiddlewarePubFunc_GetLocalFile(char* path);

namespace op {
// A caller's file as text: format 0 raw, 2 upper-case hex, other base64;
// out null asks for the needed length.
uint32_t ReadLocalFile(const char* path, uint32_t format, char* out, uint32_t* outLen);
uint32_t GetLocalFilePath(char* path);
}  // namespace op
