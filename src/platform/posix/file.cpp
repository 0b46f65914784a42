#include "src/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace fenk::platform {
namespace {

FileError last_error() {
  const int code = errno;
  return FileError{code == ENOENT, std::strerror(code)};
}

// Retries a call cut short by a signal.
template <class F>
auto retry(F&& call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

bool File::is_open() const { return handle_ >= 0; }

FileResult<uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return Err{last_error()};
  return static_cast<uint64_t>(st.st_size);
}

FileResult<size_t> File::read_all(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = retry([&] { return ::read(handle_, out.data() + done, out.size() - done); });
    if (n < 0) return Err{last_error()};
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

FileResult<void> File::write_all(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = retry([&] { return ::write(handle_, bytes.data() + done, bytes.size() - done); });
    if (n < 0) return Err{last_error()};
    done += static_cast<size_t>(n);
  }
  return {};
}

FileResult<void> File::cut(uint64_t length) {
  if (retry([&] { return ::ftruncate(handle_, static_cast<off_t>(length)); }) != 0) return Err{last_error()};
  if (::lseek(handle_, static_cast<off_t>(length), SEEK_SET) < 0) return Err{last_error()};
  return {};
}

FileResult<void> File::sync() {
  if (retry([&] { return ::fsync(handle_); }) != 0) return Err{last_error()};
  return {};
}

FileResult<void> File::close() {
  const int fd = std::exchange(handle_, -1);
  // The descriptor is gone after close even when it reports an error, so never retry it.
  if (::close(fd) != 0 && errno != EINTR) return Err{last_error()};
  return {};
}

FileResult<File> open_read(const std::filesystem::path& path) {
  const int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Err{last_error()};
  return File(fd);
}

namespace {

// Opens `path` for writing, owner-only when created, without waiting: opening a pipe that nobody
// reads, or some devices, blocks until another process acts, and the callers may hold the wallet
// lock. Gives the descriptor of a regular file only.
FileResult<int> open_regular(const std::filesystem::path& path, int flags) {
  const int fd =
      retry([&] { return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0600); });
  if (fd < 0) {
    // A pipe with no reader, a socket, or a device that is not there.
    if (errno == ENXIO) return Err{FileError{false, std::string(kNotRegularFile)}};
    return Err{last_error()};
  }
  const auto refuse = [fd](FileError e) {
    ::close(fd);
    return Err{std::move(e)};
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(last_error());
  if (!S_ISREG(st.st_mode)) return refuse(FileError{false, std::string(kNotRegularFile)});
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return refuse(last_error());
  return fd;
}

}  // namespace

FileResult<File> create_private(const std::filesystem::path& path) {
  TOLV_TRY_ASSIGN(const int fd, open_regular(path, O_CREAT));
  File file(fd);
  // A file that was already there keeps its old mode through open: narrow it before any byte is
  // written. A file system without modes refuses, which changes nothing to guard.
  (void)::fchmod(fd, S_IRUSR | S_IWUSR);
  return file;
}

FileResult<File> create_new_private(const std::filesystem::path& path) {
  TOLV_TRY_ASSIGN(const int fd, open_regular(path, O_CREAT | O_EXCL));
  return File(fd);
}

namespace {
FileId id_of(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
}  // namespace

FileResult<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{last_error()};
  return id_of(st);
}

FileResult<FileId> file_id(const File& file) {
  struct stat st {};
  if (::fstat(file.handle_, &st) != 0) return Err{last_error()};
  return id_of(st);
}

FileResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Err{last_error()};
  return {};
}

FileResult<void> sync_folder(const std::filesystem::path& folder) {
  const int fd = retry([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Err{last_error()};
  File dir(fd);
  if (auto s = dir.sync(); !s) return s;
  return dir.close();
}

std::string path_text(const std::filesystem::path& path) { return path.native(); }

FileResult<void> create_directories(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err{FileError{false, std::strerror(ENOTDIR)}};
  }
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = platform::create_directories(parent); !made) return made;
  }
  // Another process may make the folder between the test and the call.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return Err{last_error()};
  return {};
}

FileResult<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err{last_error()};
  return {};
}

}  // namespace fenk::platform
