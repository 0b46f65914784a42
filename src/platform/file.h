// Whole-file reads and writes without user-space buffering, for files that hold secrets (the
// bytes move straight between the system and the caller's buffer) and for files replaced by a
// rename. Paths are std::filesystem paths (wide on Windows); std::filesystem itself serves only
// path arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "src/result.h"

namespace fenk::platform {

// A failed file call: the system's text, with "does not exist" and "held by another program" told apart.
struct FileError {
  bool not_found = false;  // the file or a folder on its path does not exist
  std::string text;        // the system's message, e.g. "Permission denied"
  bool in_use = false;     // another program holds the file open and the system refused (Windows only)
};

// The text of a private file refused because the name leads to a folder, pipe, socket or device.
inline constexpr std::string_view kNotRegularFile = "Not a regular file";

template <class T>
using FileResult = Result<T, FileError>;

// Which file a name or an open file is: two equal ids are one file, whatever names lead to it (hard
// and symbolic links included). POSIX: device and inode; Windows: volume serial and file index.
struct FileId {
  uint64_t device = 0;
  uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// An open file, owned: move-only, closed (errors ignored) when released unless closed before.
class File {
 public:
#ifdef _WIN32
  using Handle = void*;
#else
  using Handle = int;
#endif

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const;
  // The file's length in bytes.
  FileResult<uint64_t> size() const;
  // Reads from the current place until `out` is full or the file ends; gives the bytes read.
  FileResult<size_t> read_all(std::span<uint8_t> out);
  // Writes all of `bytes` at the current place.
  FileResult<void> write_all(std::span<const uint8_t> bytes);
  // Sets the length to `length` bytes and the place to the new end.
  FileResult<void> cut(uint64_t length);
  // Flushes the file's data and length to stable storage.
  FileResult<void> sync();
  // Closes the file, giving the system's verdict (a write-back failure shows here). The file is
  // closed afterwards either way.
  FileResult<void> close();

 private:
  explicit File(Handle handle) : handle_(handle) {}
  friend FileResult<File> open_read(const std::filesystem::path& path);
  friend FileResult<File> create_private(const std::filesystem::path& path);
  friend FileResult<File> create_new_private(const std::filesystem::path& path);
  friend FileResult<FileId> file_id(const File& file);
  friend FileResult<void> sync_folder(const std::filesystem::path& folder);

#ifdef _WIN32
  Handle handle_ = reinterpret_cast<Handle>(static_cast<intptr_t>(-1));
#else
  Handle handle_ = -1;
#endif
};

// Opens an existing file for reading.
FileResult<File> open_read(const std::filesystem::path& path);
// Opens a file for writing, creating it if missing, readable and writable by its owner only (POSIX:
// mode 0600; Windows: a protected access list naming only the current user, never the folder's
// inherited one). An existing file keeps its content and is narrowed to owner-only (a refusal to
// narrow, as on a file system without modes, is ignored). The open never waits (a pipe nobody reads,
// a device): anything but a regular file (on Windows a disk file) fails with kNotRegularFile, or the
// system's text for a folder on POSIX, before its mode or a byte of it is touched.
FileResult<File> create_private(const std::filesystem::path& path);
// Creates a file that must not exist yet (an existing name fails with the system's text, and nothing
// there is touched), for writing, owner-only as create_private.
FileResult<File> create_new_private(const std::filesystem::path& path);
// The identity of the file at `path` (links followed) or of an open file.
FileResult<FileId> file_id(const std::filesystem::path& path);
FileResult<FileId> file_id(const File& file);
// Moves `from` over `to`, replacing it, in one step. On Windows a move refused because another
// program holds `to` open without delete sharing is tried again for about a second; if it is still
// refused, the error has in_use set.
FileResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes a folder's entries (names created, renamed or removed) to stable storage.
FileResult<void> sync_folder(const std::filesystem::path& folder);
// The path as the user sees it, in UTF-8.
std::string path_text(const std::filesystem::path& path);

// Creates the folder and every missing folder above it; an existing folder is success. A failure
// carries the system's text.
FileResult<void> create_directories(const std::filesystem::path& folder);
// Removes a file (a link itself, never its target); a missing file is success.
FileResult<void> remove_file(const std::filesystem::path& path);

}  // namespace fenk::platform
