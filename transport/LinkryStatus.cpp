/*
 * Converts errno values from file operations into the Windows error numbers of LinkryStatus.h.
 */
#include "LinkryStatus.h"

#include <cerrno>

namespace linkry {

uint32_t winErrorFromErrno(int err) {
  switch (err) {
    case 0: return kOk;
    case ENOENT: return kWinFileNotFound;
    case ENOTDIR: return kWinPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kWinAccessDenied;
    case ENOMEM: return kWinNotEnoughMemory;
    case ENOSPC:
    case EDQUOT: return kWinDiskFull;
    // A would-block result maps to a sharing violation (32), and any unlisted value maps to 31.
    case EWOULDBLOCK: return kWinSharingViolation;
    default: return kWinGenFailure;
  }
}

}  // namespace linkry
