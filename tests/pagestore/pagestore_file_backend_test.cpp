// The file backend over a real file, on POSIX and Windows alike (the Windows build runs these under wine).
// Wine does not show everything Windows does: Windows refuses reads and writes through a second handle of
// a locked range and wine allows them, so no test here reads a locked file through another handle; its
// error texts differ from Windows' in places; and FlushFileBuffers under wine promises nothing about the
// disk, so sync_data is only checked to succeed.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "tests/common/child_process.h"
#include "tests/common/temp_dir.h"
#include "tolv/src/tree_store/page_store/file_backend.h"

namespace tolv {
namespace {

using test_temp::TempDir;

constexpr char ALREADY_OPEN[] = "Database already open. Cannot acquire lock.";

std::unique_ptr<FileBackend> open_backend(const std::filesystem::path& path) {
  auto file = FileHandle::open_read_write(path);
  EXPECT_TRUE(file.ok()) << file.error().text;
  if (!file.ok()) return nullptr;
  auto backend = FileBackend::create(std::move(*file));
  EXPECT_TRUE(backend.ok()) << backend.error().to_string();
  return backend.ok() ? std::move(*backend) : nullptr;
}

TEST(FileBackendTest, ReadWriteAndLength) {
  TempDir dir;
  auto backend = open_backend(dir.path() / "db");
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->lock_supported());
  EXPECT_EQ(*backend->len(), 0u);
  // A buffer larger than one transfer of most systems still goes through whole.
  std::vector<uint8_t> data(9 << 20);
  std::mt19937_64 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  ASSERT_TRUE(backend->write(4096, data).ok());
  EXPECT_EQ(*backend->len(), 4096 + data.size());
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(backend->read(4096, back).ok());
  EXPECT_EQ(back, data);
  ASSERT_TRUE(backend->sync_data().ok());

  ASSERT_TRUE(backend->set_len(100).ok());
  EXPECT_EQ(*backend->len(), 100u);
  ASSERT_TRUE(backend->set_len(200).ok());
  std::vector<uint8_t> tail(100, 0xFF);
  ASSERT_TRUE(backend->read(100, tail).ok());
  EXPECT_EQ(tail, std::vector<uint8_t>(100, 0));  // grown bytes read back as zero

  std::vector<uint8_t> past(10);
  auto eof = backend->read(195, past);
  ASSERT_FALSE(eof.ok());  // ends with an error instead of retrying at the end of the file
  EXPECT_EQ(eof.error().kind, IoError::Kind::UnexpectedEof);
  auto beyond = backend->read(5000, past);  // wholly past the end: the system's end-of-file report
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().kind, IoError::Kind::UnexpectedEof);
  // On Windows the second of close's two unlocks finds nothing locked; that is no failure.
  EXPECT_TRUE(backend->close().ok());
  EXPECT_FALSE(backend->lock_supported());
  EXPECT_EQ(backend->debug_text().rfind("FileBackend { lock_supported: false, file: ", 0), 0u)
      << backend->debug_text();
}

// Offsets past 4 GiB need both halves of a 64-bit offset on every path (Windows splits them in two 32-bit
// fields; a 32-bit off_t would wrap). The file is sparse: only the written pages take space.
TEST(FileBackendTest, ReadAndWritePastFourGiB) {
  TempDir dir;
  auto backend = open_backend(dir.path() / "db");
  ASSERT_TRUE(backend);
  constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
  struct Case {
    const char* name;
    uint64_t offset;
    size_t size;
  };
  const Case cases[] = {
      {"across the 4 GiB boundary", FOUR_GIB - 3000, 8192},
      {"high half only", 5 * FOUR_GIB, 4096},
      {"past 8 GiB at an odd offset", 2 * FOUR_GIB + 12345, 777},
  };
  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data(c.size);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(backend->write(c.offset, data).ok());
    std::vector<uint8_t> back(c.size);
    ASSERT_TRUE(backend->read(c.offset, back).ok());
    EXPECT_EQ(back, data);
    if (c.offset >= 2 * FOUR_GIB) {  // the same offset less 4 GiB was never written: still zero
      std::vector<uint8_t> low(c.size);
      ASSERT_TRUE(backend->read(c.offset - FOUR_GIB, low).ok());
      EXPECT_EQ(low, std::vector<uint8_t>(c.size, 0));
    }
  }
  EXPECT_EQ(*backend->len(), 5 * FOUR_GIB + 4096);
  ASSERT_TRUE(backend->set_len(FOUR_GIB + 1).ok());
  EXPECT_EQ(*backend->len(), FOUR_GIB + 1);
  std::vector<uint8_t> last(1);
  ASSERT_TRUE(backend->read(FOUR_GIB, last).ok());
  std::vector<uint8_t> two(2);
  EXPECT_FALSE(backend->read(FOUR_GIB, two).ok());
  ASSERT_TRUE(backend->set_len(0).ok());
  EXPECT_TRUE(backend->close().ok());
}

// The system's error codes: which lock failures mean "open elsewhere" or "no locking here", and how an
// error of the system reads.
TEST(FileBackendTest, ErrorCodesOfTheSystem) {
  struct Case {
    const char* name;
    int code;
    LockFailure expected;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"ERROR_LOCK_VIOLATION", 33, LockFailure::HeldElsewhere},
      {"ERROR_CALL_NOT_IMPLEMENTED", 120, LockFailure::Unsupported},
      {"ERROR_ACCESS_DENIED", 5, LockFailure::Other},
      {"ERROR_INVALID_HANDLE", 6, LockFailure::Other},
      {"ERROR_NOT_LOCKED", 158, LockFailure::Other},
  };
#else
  const Case cases[] = {
      {"EAGAIN", EAGAIN, LockFailure::HeldElsewhere},
      {"EACCES", EACCES, LockFailure::HeldElsewhere},
      {"ENOLCK", ENOLCK, LockFailure::Unsupported},
      {"EOPNOTSUPP", EOPNOTSUPP, LockFailure::Unsupported},
      {"EIO", EIO, LockFailure::Other},
      {"EBADF", EBADF, LockFailure::Other},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_lock_failure(c.code), c.expected);
    const IoError e = io_error_from_os(c.code);
    EXPECT_EQ(e.kind, IoError::Kind::Os);
    EXPECT_EQ(e.code, c.code);
    EXPECT_FALSE(e.text.empty());
    EXPECT_EQ(StorageError::io(e).to_string(), "I/O error: " + e.text);
  }

  // A real failure of the system arrives with its own code and text: a file in a folder that is missing.
  TempDir dir;
  auto missing = FileHandle::open_read_write(dir.path() / "missing" / "db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoError::Kind::Os);
#ifdef _WIN32
  EXPECT_EQ(missing.error().code, 3);  // ERROR_PATH_NOT_FOUND
  EXPECT_EQ(missing.error().text, std::system_category().message(3));
#else
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().text, std::generic_category().message(ENOENT));
#endif
}

TEST(FileBackendTest, SecondOpenInTheSameProcessIsRefused) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "db";
  auto first = open_backend(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write(0, std::vector<uint8_t>{1, 2, 3}).ok());
  auto again = FileHandle::open_read_write(path);
  ASSERT_TRUE(again.ok()) << again.error().text;  // the open itself shares the file; the lock refuses
  auto second = FileBackend::create(std::move(*again));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is<DatabaseError::AlreadyOpen>());
  EXPECT_EQ(second.error().to_string(), ALREADY_OPEN);
  // The refused open left the first untouched: its lock and its file still work.
  std::vector<uint8_t> b(3);
  ASSERT_TRUE(first->read(0, b).ok());
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3}));
  auto third_handle = FileHandle::open_read_write(path);
  ASSERT_TRUE(third_handle.ok());
  EXPECT_FALSE(FileBackend::create(std::move(*third_handle)).ok());
  // After close the file can be locked again.
  ASSERT_TRUE(first->close().ok());
  first.reset();
  EXPECT_TRUE(open_backend(path));
}

// The child's side of the next test: opens the file its parent holds and reports what happened.
TEST(FileBackendChild, DISABLED_OpenTheParentsFile) {
  const std::filesystem::path path = test_child::argument();
  if (path.empty()) GTEST_SKIP() << "runs only as the child of SecondOpenFromAnotherProcessIsRefused";
  auto handle = FileHandle::open_read_write(path);
  if (!handle.ok()) {
    test_child::report("open failed: " + handle.error().text);
    return;
  }
  auto second = FileBackend::create(std::move(*handle));
  test_child::report(second.ok() ? "locked" : "refused: " + second.error().to_string());
}

TEST(FileBackendTest, SecondOpenFromAnotherProcessIsRefused) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "db";
  auto first = open_backend(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write(0, std::vector<uint8_t>{9, 8, 7}).ok());
  auto child = test_child::ChildProcess::start("FileBackendChild.DISABLED_OpenTheParentsFile", path);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->next_report().value_or("no report"), std::string("refused: ") + ALREADY_OPEN);
  const test_child::Exit exit = child->wait();
  EXPECT_FALSE(exit.killed);
  EXPECT_EQ(exit.code, 0);
  std::vector<uint8_t> b(3);
  ASSERT_TRUE(first->read(0, b).ok());
  EXPECT_EQ(b, (std::vector<uint8_t>{9, 8, 7}));

  // Once the first open is closed, a child takes the lock.
  ASSERT_TRUE(first->close().ok());
  first.reset();
  auto later = test_child::ChildProcess::start("FileBackendChild.DISABLED_OpenTheParentsFile", path);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->next_report().value_or("no report"), "locked");
  EXPECT_EQ(later->wait().code, 0);
}

}  // namespace
}  // namespace tolv
