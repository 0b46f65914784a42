// The byte store beneath the page store: StorageBackend, a flat array of bytes with positional reads and
// writes, and FileBackend, its implementation over an operating-system file that holds an exclusive
// whole-file lock while the database is open. This module and src/platform/ are the only places that call
// the operating system: file_backend.cpp is the POSIX implementation, file_backend_win32.cpp the Win32 one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/result.h"

namespace tolv {

// The operating-system error for a code of the system (errno on POSIX, GetLastError on Windows), with the
// system's text.
IoError io_error_from_os(int code);

// What a failed attempt to take the whole-file lock means, by the system's error code.
enum class LockFailure : uint8_t {
  HeldElsewhere,  // another open of the file holds the lock
  Unsupported,    // the file system has no locking
  Other,          // any other I/O error
};
LockFailure classify_lock_failure(int code);

// A flat, resizable array of bytes. Reads may run on several threads at once; every other operation is
// called by one thread at a time (the cached file's writing side).
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // A short description of the backend for diagnostics.
  virtual std::string debug_text() const = 0;
  // The length in bytes.
  virtual Result<uint64_t, IoError> len() const = 0;
  // Fills all of `out` from `offset`. Reaching the end of the data first is an error.
  virtual Result<void, IoError> read(uint64_t offset, std::span<uint8_t> out) const = 0;
  // Sets the length; growing fills with zeros.
  virtual Result<void, IoError> set_len(uint64_t len) = 0;
  // Makes every completed write and length change reach stable storage.
  virtual Result<void, IoError> sync_data() = 0;
  // Writes all of `data` at `offset`.
  virtual Result<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Writes the pieces back to back from `offset`, as one write of their concatenation would. The default
  // joins them into one buffer for write(); a backend with gathered writes spares that copy.
  virtual Result<void, IoError> write_gather(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
    std::vector<uint8_t> joined;
    for (std::span<const uint8_t> piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
    return write(offset, joined);
  }
  // Releases the whole-file lock, if one is held. Called once, when the database shuts down.
  virtual Result<void, IoError> close() = 0;
};

// An open operating-system file, closed when released. Move-only.
class FileHandle {
 public:
#ifdef _WIN32
  using Native = void*;  // a Win32 HANDLE; null when empty (CreateFileW never returns null)
  static constexpr Native EMPTY = nullptr;
#else
  using Native = int;  // a file descriptor
  static constexpr Native EMPTY = -1;
#endif

  FileHandle() = default;
  explicit FileHandle(Native native) : native_(native) {}
  FileHandle(FileHandle&& o) noexcept : native_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      reset();
      native_ = o.release();
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  // Opens (creating it when missing) the file at `path` for reading and writing. Other opens of the file
  // may read and write it too: the whole-file lock, not the open, keeps a second database out.
  // `renamable`: the file may be renamed while this handle is open (a creation's temporary file).
  static Result<FileHandle, IoError> open_read_write(const std::filesystem::path& path, bool renamable = false);

  bool valid() const { return native_ != EMPTY; }
  Native native() const { return native_; }
  Native release() {
    Native n = native_;
    native_ = EMPTY;
    return n;
  }
  void reset();

 private:
  Native native_ = EMPTY;
};

// Folder operations for creating a database file under a temporary name. The POSIX implementation is in
// file_backend.cpp, the Win32 one in file_backend_win32.cpp.

// Gives the file `from` the name `to` (in the same folder) unless a file already has that name: false
// then, and `from` keeps its name. The rename is atomic: `to` names nothing or the whole file.
Result<bool, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes the folder's entries (a rename into it) reach stable storage.
Result<void, IoError> sync_folder(const std::filesystem::path& folder);
// Removes the file at `path`; a missing file is no error.
Result<void, IoError> remove_file(const std::filesystem::path& path);

// A database file with its whole-file lock. The handle is closed when the backend is released, which also
// drops any lock still held.
class FileBackend final : public StorageBackend {
 public:
  // Locks the whole file, exclusively (shared when read_only), failing at once instead of waiting.
  // Returns DatabaseError::AlreadyOpen when another open of the file holds the lock (the file is closed), a
  // backend without lock when the file system has no locking, else DatabaseError::Storage with the I/O
  // error (the file is closed).
  static Result<std::unique_ptr<FileBackend>, DatabaseError> create(FileHandle file, bool read_only = false);

  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  // Whether the whole-file lock was taken.
  bool lock_supported() const { return lock_ != LockKind::None; }

  std::string debug_text() const override;
  Result<uint64_t, IoError> len() const override;
  Result<void, IoError> read(uint64_t offset, std::span<uint8_t> out) const override;
  Result<void, IoError> set_len(uint64_t len) override;
  Result<void, IoError> sync_data() override;
  Result<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override;
  Result<void, IoError> write_gather(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) override;
  Result<void, IoError> close() override;

 private:
  // POSIX: open-file-description locks survive closes of other descriptors of the file, unlike
  // per-process fcntl locks; flock is the fallback where they are missing. Windows has one kind, LockFileEx.
  enum class LockKind : uint8_t { None, OpenFileDescription, Flock, Win32 };

  FileBackend(FileHandle file, LockKind lock) : file_(std::move(file)), lock_(lock) {}

  FileHandle file_;
  LockKind lock_;
};

}  // namespace tolv
