#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tolv/src/tree_store/page_store/file_backend.h"

namespace tolv {
namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolv-backend-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::unique_ptr<FileBackend> open_backend(const std::string& path) {
  auto file = FileHandle::open_read_write(path);
  EXPECT_TRUE(file.ok());
  auto backend = FileBackend::create(std::move(*file));
  EXPECT_TRUE(backend.ok()) << backend.error().to_string();
  return backend.ok() ? std::move(*backend) : nullptr;
}

TEST(FileBackendTest, ReadWriteAndLength) {
  TempDir dir;
  auto backend = open_backend((dir.path / "db").string());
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
  EXPECT_TRUE(backend->close().ok());
  EXPECT_NE(backend->debug_text().find("FileBackend"), std::string::npos);
}

TEST(FileBackendTest, SecondOpenInTheSameProcessIsRefused) {
  TempDir dir;
  const std::string path = (dir.path / "db").string();
  auto first = open_backend(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write(0, std::vector<uint8_t>{1, 2, 3}).ok());
  auto again = FileHandle::open_read_write(path);
  ASSERT_TRUE(again.ok());
  auto second = FileBackend::create(std::move(*again));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is<DatabaseError::AlreadyOpen>());
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  // The refused open left the first untouched: its lock and its file still work.
  std::vector<uint8_t> b(3);
  ASSERT_TRUE(first->read(0, b).ok());
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3}));
  auto third_handle = FileHandle::open_read_write(path);
  EXPECT_FALSE(FileBackend::create(std::move(*third_handle)).ok());
  // After close the file can be locked again.
  ASSERT_TRUE(first->close().ok());
  first.reset();
  EXPECT_TRUE(open_backend(path));
}

TEST(FileBackendTest, SecondOpenFromAnotherProcessIsRefused) {
  TempDir dir;
  const std::string path = (dir.path / "db").string();
  auto first = open_backend(path);
  ASSERT_TRUE(first);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must see the lock of its parent's open: exit 0 only for the exact refusal text.
    auto handle = FileHandle::open_read_write(path);
    if (!handle.ok()) _exit(2);
    auto second = FileBackend::create(std::move(*handle));
    if (second.ok()) _exit(3);
    _exit(second.error().to_string() == "Database already open. Cannot acquire lock." ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tolv
