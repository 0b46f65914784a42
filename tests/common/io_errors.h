// Operating-system errors for test fakes to fail with, as the running system numbers them: raw errno
// values would mean something else on Windows (5 is "access denied" there, not an I/O error).
#pragma once

#include <cerrno>

#include "tolv/src/tree_store/page_store/file_backend.h"

namespace test_io {

#ifdef _WIN32
inline constexpr int DEVICE_ERROR = 1117;  // ERROR_IO_DEVICE
inline constexpr int DISK_FULL = 112;      // ERROR_DISK_FULL
#else
inline constexpr int DEVICE_ERROR = EIO;
inline constexpr int DISK_FULL = ENOSPC;
#endif

// A transfer the device could not carry out.
inline tolv::IoError device_error() {
  return tolv::io_error_from_os(DEVICE_ERROR);
}
// No space left on the disk.
inline tolv::IoError disk_full() {
  return tolv::io_error_from_os(DISK_FULL);
}

}  // namespace test_io
