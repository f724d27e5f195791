// Status codes of the transport. Exports return them as 32-bit unsigned
// values, 0 for success; the Windows error numbers it passes on come first.
#pragma once

#include <cstdint>

namespace linkry {

// Windows error numbers the transport reports.
enum : uint32_t {
  kOk = 0,
  kWinFileNotFound = 2,
  kWinPathNotFound = 3,
  kWinAccessDenied = 5,
  kWinInvalidHandle = 6,
  kWinNotEnoughMemory = 8,
  kWinInvalidData = 13,
  kWinGenFailure = 31,
  kWinSharingViolation = 32,
  kWinInvalidParameter = 87,
  kWinDiskFull = 112,
  kWinBadConfiguration = 1610,
  kWinResourceNameNotFound = 1814,
};

// The transport's own codes.
enum : uint32_t {
  ZVC_ENUM_ERR = 0x10000006,
  ZVC_BUFFER_TOO_SMALL = 0x10000007,
  ZVC_MALLOC_ERR = 0x10000008,
  ZVC_PASS_THROUGH_ERR = 0x1000000B,
  ZVC_ANSWER_LENGTH_ERR = 0x1000000C,
  ZVC_NOT_SUPPORTED = 0x1000000D,
  ZVC_NO_DEVICE_PATH = 0x1000000E,
  ZVC_HID_PREPARSED_ERR = 0x10000012,
  ZVC_HID_CAPS_ERR = 0x10000013,
  ZVC_HID_WRITE_ERR = 0x10000015,
  ZVC_HID_READ_ERR = 0x10000016,
  ZVC_RESET_REFUSED = 0x10000019,
  ZVC_HID_CHECKSUM_ERR = 0x1000001A,
  ZVC_SCMANAGER_ERR = 0x1000001B,
  ZVC_QUERY_SERVICE_ERR = 0x1000001D,
  ZVC_START_SERVICE_ERR = 0x1000001E,
  ZVC_START_SCARDSRV_ERR = 0x1000001F,
  ZVC_SCARD_CONTEXT_ERR = 0x10000020,
  ZVC_SCARD_LIST_ERR = 0x10000021,
  ZVC_SCARD_CONNECT_ERR = 0x10000022,
  ZVC_SCARD_RECONNECT_ERR = 0x10000023,
  ZVC_SCARD_CONTROL_ERR = 0x10000024,
  ZVC_SCARD_STATUS_ERR = 0x10000025,
  ZVC_SCARD_TRANSMIT_ERR = 0x10000026,
  ZVC_SCARD_STATUS_CHANGE_ERR = 0x10000027,
  ZVC_NO_DEVICE_ERR = 0x10000028,
  ZVC_REGISTER_CLASS_ERR = 0x1000002B,
  ZVC_OVERLAPPED_ERR = 0x1000002D,
  ZVC_LIBUSB_BULKTRANS_ERR = 0x10000035,
  // An APDU the transport sends itself answered a status word other than 9000.
  ZVC_COS_STATE_BASE = 0x1F000000,
};

// Named-object failures.
enum : uint32_t {
  ZVC_CREATE_EVENT_ERR = 0x20000001,
  ZVC_WAIT_ERR = 0x20000004,
  ZVC_SET_EVENT_ERR = 0x2000000C,
  ZVC_CREATE_MUTEX_ERR = 0x2000000D,
  ZVC_RELEASE_MUTEX_ERR = 0x2000000E,
  ZVC_WAIT_TIMEOUT = 0x20000010,
  ZVC_CREATE_MAPPING_ERR = 0x20000011,
  ZVC_MAP_VIEW_ERR = 0x20000012,
  ZVC_EVENT_TIMEOUT = 0x20000013,
  ZVC_CREATE_FILE_ERR = 0x20000015,
};

// Windows error number for an errno value of a file operation.
uint32_t winErrorFromErrno(int err);

}  // namespace linkry
