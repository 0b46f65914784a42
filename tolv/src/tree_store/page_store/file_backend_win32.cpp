// Win32 form of the file backend: a HANDLE from CreateFileW, positional ReadFile/WriteFile through an
// OVERLAPPED offset, and a LockFileEx lock over the whole range of offsets.
#include "tolv/src/tree_store/page_store/file_backend.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <system_error>

namespace tolv {

IoError io_error_from_os(int code) {
  return IoError{IoError::Kind::Os, code, std::system_category().message(code)};
}

LockFailure classify_lock_failure(int code) {
  if (code == ERROR_LOCK_VIOLATION) return LockFailure::HeldElsewhere;
  if (code == ERROR_CALL_NOT_IMPLEMENTED) return LockFailure::Unsupported;
  return LockFailure::Other;
}

namespace {

IoError last_os_error() {
  return io_error_from_os(static_cast<int>(GetLastError()));
}

HANDLE as_handle(FileHandle::Native native) {
  return static_cast<HANDLE>(native);
}

// One call moves at most a DWORD's worth; a round 1 GiB keeps every transfer well inside it.
constexpr DWORD MAX_TRANSFER = DWORD{1} << 30;
constexpr uint64_t MAX_OFFSET = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

OVERLAPPED at_offset(uint64_t offset) {
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

// Unlocks offsets 0 up to the largest length, the range create() locked.
bool unlock_whole_range(HANDLE h) {
  return UnlockFile(h, 0, 0, MAXDWORD, MAXDWORD) != 0;
}

// The second unlock finds nothing locked: Windows says so with ERROR_NOT_LOCKED, wine with
// ERROR_LOCK_VIOLATION.
bool nothing_was_locked(DWORD code) {
  return code == ERROR_NOT_LOCKED || code == ERROR_LOCK_VIOLATION;
}

}  // namespace

void FileHandle::reset() {
  if (native_ != EMPTY) CloseHandle(as_handle(native_));
  native_ = EMPTY;
}

Result<FileHandle, IoError> FileHandle::open_read_write(const std::filesystem::path& path, bool renamable) {
  // Both share flags: without them a second open fails with a sharing violation before it can meet
  // the lock, and the caller could not tell an open database from a broken file. A file being created
  // under a temporary name is renamed into place while it is still open and locked.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (renamable ? FILE_SHARE_DELETE : 0);
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err(last_os_error());
  return FileHandle(static_cast<Native>(h));
}

Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::create(FileHandle file, bool read_only) {
  OVERLAPPED ov = at_offset(0);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (read_only ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
  if (LockFileEx(as_handle(file.native()), flags, 0, MAXDWORD, MAXDWORD, &ov)) {
    return std::unique_ptr<FileBackend>(new FileBackend(std::move(file), LockKind::Win32));
  }
  const int code = static_cast<int>(GetLastError());
  switch (classify_lock_failure(code)) {
    case LockFailure::Unsupported:
      return std::unique_ptr<FileBackend>(new FileBackend(std::move(file), LockKind::None));
    case LockFailure::HeldElsewhere:
      file.reset();
      return err(DatabaseError(DatabaseError::AlreadyOpen{}));
    case LockFailure::Other:
      break;
  }
  file.reset();
  return err(DatabaseError(StorageError::io(io_error_from_os(code))));
}

std::string FileBackend::debug_text() const {
  char handle[32];
  std::snprintf(handle, sizeof handle, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(file_.native()));
  return std::string("FileBackend { lock_supported: ") + (lock_supported() ? "true" : "false") +
         ", file: " + handle + " }";
}

Result<uint64_t, IoError> FileBackend::len() const {
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(as_handle(file_.native()), &size)) return err(last_os_error());
  return static_cast<uint64_t>(size.QuadPart);
}

Result<void, IoError> FileBackend::read(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t at = offset + done;
    if (at > MAX_OFFSET) return err(io_error_from_os(ERROR_INVALID_PARAMETER));
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - done, MAX_TRANSFER));
    OVERLAPPED ov = at_offset(at);
    DWORD got = 0;
    if (!ReadFile(as_handle(file_.native()), out.data() + done, want, &got, &ov)) {
      const DWORD code = GetLastError();
      if (code != ERROR_HANDLE_EOF) return err(io_error_from_os(static_cast<int>(code)));
      got = 0;  // the end of the file: a read of nothing
    }
    if (got == 0) return err(IoError::unexpected_eof());  // never retry forever at the end of the file
    done += got;
  }
  return {};
}

Result<void, IoError> FileBackend::set_len(uint64_t len) {
  if (len > MAX_OFFSET) return err(io_error_from_os(ERROR_FILE_TOO_LARGE));
  FILE_END_OF_FILE_INFO info = {};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(len);
  if (!SetFileInformationByHandle(as_handle(file_.native()), FileEndOfFileInfo, &info, sizeof info)) {
    return err(last_os_error());
  }
  return {};
}

Result<void, IoError> FileBackend::sync_data() {
  if (!FlushFileBuffers(as_handle(file_.native()))) return err(last_os_error());
  return {};
}

Result<void, IoError> FileBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const uint64_t at = offset + done;
    if (at > MAX_OFFSET) return err(io_error_from_os(ERROR_FILE_TOO_LARGE));
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, MAX_TRANSFER));
    OVERLAPPED ov = at_offset(at);
    DWORD put = 0;
    if (!WriteFile(as_handle(file_.native()), data.data() + done, want, &put, &ov)) return err(last_os_error());
    if (put == 0) return err(IoError::write_zero());
    done += put;
  }
  return {};
}

Result<void, IoError> FileBackend::write_gather(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
  return StorageBackend::write_gather(offset, pieces);
}

Result<void, IoError> FileBackend::close() {
  if (lock_ == LockKind::None) return {};
  const HANDLE h = as_handle(file_.native());
  if (!unlock_whole_range(h)) return err(last_os_error());
  if (!unlock_whole_range(h)) {
    const DWORD code = GetLastError();
    if (!nothing_was_locked(code)) return err(io_error_from_os(static_cast<int>(code)));
  }
  lock_ = LockKind::None;
  return {};
}

Result<bool, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused; write-through returns only once the
  // rename is on disk, so the folder needs no sync of its own.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  return err(io_error_from_os(static_cast<int>(code)));
}

Result<void, IoError> sync_folder(const std::filesystem::path&) {
  return {};  // rename_no_replace writes through
}

Result<void, IoError> remove_file(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str())) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  return err(io_error_from_os(static_cast<int>(code)));
}

}  // namespace tolv
