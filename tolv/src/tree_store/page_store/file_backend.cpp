/*
 * Keeps the database's bytes in one POSIX file descriptor and guards that file with a lock over
 * its whole length. create() takes over an open FileHandle, tries an open-file-description lock
 * first and flock second, and records the kind it got in lock_, which close() reads to undo it
 * with the matching call. Reads and writes carry their own offset instead of using the
 * descriptor's shared position, and loop until the whole span has moved or an error ends them. The
 * free functions work on paths alone and put a file under its final name: rename_no_replace()
 * first, then sync_folder() to make the new name durable.
 */
#include "tolv/src/tree_store/page_store/file_backend.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <system_error>
#include <vector>

namespace tolv {

IoError io_error_from_os(int code) {
  return IoError{IoError::Kind::Os, code, std::generic_category().message(code)};
}

// Plain comparisons rather than a switch, because some systems give EAGAIN and EWOULDBLOCK, or
// EOPNOTSUPP and ENOTSUP, the same number, and duplicate case labels do not compile.
LockFailure classify_lock_failure(int code) {
  if (code == EAGAIN || code == EACCES || code == EWOULDBLOCK) return LockFailure::HeldElsewhere;
  if (code == ENOLCK || code == EOPNOTSUPP || code == ENOTSUP) return LockFailure::Unsupported;
  return LockFailure::Other;
}

namespace {

// Reads errno, so call it straight after the failed call, before a close or another system call
// can overwrite the code.
IoError last_os_error() {
  return io_error_from_os(errno);
}

// One largest transfer per call; Linux moves at most about 2 GiB per pread/pwrite anyway.
constexpr size_t MAX_TRANSFER = size_t{1} << 30;

#ifdef F_OFD_SETLK
int ofd_lock(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however long it grows
  // Must be zero: Linux answers EINVAL to an open-file-description lock with a pid set, and
  // create() would take that for a missing lock kind and fall back to flock.
  fl.l_pid = 0;
  return fcntl(fd, F_OFD_SETLK, &fl);
}
#endif

}  // namespace

void FileHandle::reset() {
  // No retry on EINTR: Linux has freed the descriptor by then, and a second close could hit a file
  // that another thread has just opened under the same number.
  if (native_ >= 0) ::close(native_);
  native_ = EMPTY;
}

Result<bool, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL means the file system does not know the flag, ENOSYS that the kernel lacks the call;
  // both go on to link and unlink.
  if (errno != EINVAL && errno != ENOSYS) return err(last_os_error());
#endif
  // Without a no-replace rename: a second name, which fails when the name is taken, then the old one goes.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return err(last_os_error());
  }
  // If this fails, the file keeps both names and the caller gets the error.
  if (::unlink(from.c_str()) != 0) return err(last_os_error());
  return true;
}

Result<void, IoError> sync_folder(const std::filesystem::path& folder) {
  int fd = -1;
  do {
    // The parent path of a bare file name is empty, and open() refuses an empty path, so "."
    // stands for the current folder.
    fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(last_os_error());
  FileHandle dir(fd);
  int rc = 0;
  do {
    rc = ::fsync(dir.native());
  } while (rc != 0 && errno == EINTR);
  // Some file systems cannot sync a folder; their renames are as durable as they get.
  if (rc != 0 && errno != EINVAL) return err(last_os_error());
  return {};
}

Result<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(last_os_error());
  return {};
}

Result<FileHandle, IoError> FileHandle::open_read_write(const std::filesystem::path& path, bool) {
  int fd = -1;
  do {
    // O_CLOEXEC matters for the lock too: a descriptor inherited by an executed program would keep
    // the lock held after this process closes its own.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(last_os_error());
  return FileHandle(fd);
}

Result<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::create(FileHandle file, bool read_only) {
  // Moves the handle into the backend, so each path through create() ends in either make() or
  // fail(), not both.
  auto make = [&](LockKind kind) { return std::unique_ptr<FileBackend>(new FileBackend(std::move(file), kind)); };
  auto fail = [&](int code) -> DatabaseError {
    // The close may change errno, which is why the callers save the code first and pass it in.
    file.reset();
    if (classify_lock_failure(code) == LockFailure::HeldElsewhere) return DatabaseError::AlreadyOpen{};
    return StorageError::io(io_error_from_os(code));
  };
#ifdef F_OFD_SETLK
  if (ofd_lock(file.native(), read_only ? F_RDLCK : F_WRLCK) == 0) return make(LockKind::OpenFileDescription);
  const int ofd_error = errno;
  if (classify_lock_failure(ofd_error) == LockFailure::Unsupported) return make(LockKind::None);
  // EINVAL alone falls through to flock: it is what a kernel without this lock kind returns.
  if (ofd_error != EINVAL) return err(fail(ofd_error));
#endif
  int rc = 0;
  do {
    rc = ::flock(file.native(), (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return make(LockKind::Flock);
  const int flock_error = errno;
  if (classify_lock_failure(flock_error) == LockFailure::Unsupported) return make(LockKind::None);
  return err(fail(flock_error));
}

std::string FileBackend::debug_text() const {
  return std::string("FileBackend { lock_supported: ") + (lock_supported() ? "true" : "false") +
         ", file: " + std::to_string(file_.native()) + " }";
}

Result<uint64_t, IoError> FileBackend::len() const {
  struct stat st = {};
  if (::fstat(file_.native(), &st) != 0) return err(last_os_error());
  return static_cast<uint64_t>(st.st_size);
}

Result<void, IoError> FileBackend::read(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t at = offset + done;
    if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return err(io_error_from_os(EINVAL));
    // A 2.5 GiB read asks for 1 GiB, 1 GiB and then 0.5 GiB; a short count merely advances done,
    // and the next round asks for the rest.
    const size_t want = std::min(out.size() - done, MAX_TRANSFER);
    const ssize_t got = ::pread(file_.native(), out.data() + done, want, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error());
    }
    if (got == 0) return err(IoError::unexpected_eof());  // never retry forever at the end of the file
    done += static_cast<size_t>(got);
  }
  return {};
}

Result<void, IoError> FileBackend::set_len(uint64_t len) {
  // Checked before the cast, since a larger value would turn negative as an off_t.
  if (len > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return err(io_error_from_os(EFBIG));
  int rc = 0;
  do {
    rc = ::ftruncate(file_.native(), static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return err(last_os_error());
  return {};
}

Result<void, IoError> FileBackend::sync_data() {
  int rc = 0;
  do {
#ifdef __APPLE__
    // On macOS a plain fsync may leave data in the drive's own cache; F_FULLFSYNC asks the drive
    // to flush that as well.
    rc = ::fcntl(file_.native(), F_FULLFSYNC);
#else
    rc = ::fdatasync(file_.native());
#endif
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return err(last_os_error());
  return {};
}

Result<void, IoError> FileBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const uint64_t at = offset + done;
    if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return err(io_error_from_os(EFBIG));
    const size_t want = std::min(data.size() - done, MAX_TRANSFER);
    const ssize_t put = ::pwrite(file_.native(), data.data() + done, want, static_cast<off_t>(at));
    if (put < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error());
    }
    if (put == 0) return err(IoError::write_zero());
    done += static_cast<size_t>(put);
  }
  return {};
}

Result<void, IoError> FileBackend::write_gather(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
  // At most IOV_MAX pieces per call; POSIX's least, 16, where the system does not say.
#ifdef IOV_MAX
  constexpr size_t MAX_PIECES = IOV_MAX;
#else
  constexpr size_t MAX_PIECES = 16;
#endif
  std::vector<iovec> iov;
  size_t piece = 0;  // the first piece not written whole
  size_t skip = 0;   // bytes of it written already
  uint64_t at = offset;
  for (;;) {
    // Also passes over empty pieces, so the batch built below starts with a piece that has bytes
    // left and a zero result from pwritev cannot come from an empty request.
    while (piece < pieces.size() && skip == pieces[piece].size()) {
      ++piece;
      skip = 0;
    }
    if (piece == pieces.size()) return {};
    iov.clear();
    size_t total = 0;
    for (size_t i = piece; i < pieces.size() && iov.size() < MAX_PIECES && total < MAX_TRANSFER; ++i) {
      // Only the first piece of a batch can be partly written; the later ones start at their first
      // byte.
      const size_t from = i == piece ? skip : 0;
      const size_t len = std::min(pieces[i].size() - from, MAX_TRANSFER - total);
      if (len == 0) continue;
      // iovec has one non-const pointer type for reading and writing; pwritev only reads through
      // it.
      iov.push_back(iovec{const_cast<uint8_t*>(pieces[i].data() + from), len});
      total += len;
    }
    if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return err(io_error_from_os(EFBIG));
    const ssize_t put = ::pwritev(file_.native(), iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(at));
    if (put < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error());
    }
    if (put == 0) return err(IoError::write_zero());
    at += static_cast<uint64_t>(put);
    // Step over what went out, whole pieces first.
    for (size_t left = static_cast<size_t>(put); left > 0;) {
      // With pieces of 3, 0 and 5 bytes and 4 written, the steps are 3, 0 and 1: piece ends at 2
      // with skip 1, and the next call sends the last 4 bytes.
      const size_t step = std::min(left, pieces[piece].size() - skip);
      skip += step;
      left -= step;
      if (skip == pieces[piece].size()) {
        ++piece;
        skip = 0;
      }
    }
  }
}

Result<void, IoError> FileBackend::close() {
  int rc = 0;
  switch (lock_) {
    case LockKind::None:
      return {};
#ifdef F_OFD_SETLK
    case LockKind::OpenFileDescription:
      rc = ofd_lock(file_.native(), F_UNLCK);
      break;
#endif
    default:
      do {
        rc = ::flock(file_.native(), LOCK_UN);
      } while (rc != 0 && errno == EINTR);
      break;
  }
  if (rc != 0) return err(last_os_error());
  // Set only after a successful unlock, so a failed close() can be called again and one after
  // success does nothing. The descriptor stays open until file_ is released.
  lock_ = LockKind::None;
  return {};
}

}  // namespace tolv
