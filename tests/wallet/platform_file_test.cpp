// The platform's whole-file calls and the secret buffers the wallet moves file bytes into.
#include "src/platform/file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "src/lib/secret.h"
#include "tests/common/windows_files.h"
#include "tests/wallet/temp_folder.h"

#ifdef _WIN32
#include "src/platform/win32/private_access.h"
#endif

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#else
#include <fstream>
#endif

namespace fenk {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string read_text(const fs::path& path) {
  auto file = platform::open_read(path);
  EXPECT_TRUE(file.ok()) << file.error().text;
  if (!file) return {};
  const uint64_t size = *file->size();
  std::string text(static_cast<size_t>(size), '\0');
  auto got = file->read_all(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(*got, text.size());
  return text;
}

void write_text(const fs::path& path, std::string_view text) {
  auto file = platform::create_private(path);
  ASSERT_TRUE(file.ok()) << file.error().text;
  ASSERT_TRUE(file->cut(0).ok());
  ASSERT_TRUE(file->write_all(bytes_of(text)).ok());
  ASSERT_TRUE(file->sync().ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_FALSE(file->is_open());
}

TEST(PlatformFile, WritesReadsCutsAndReplaces) {
  testing::TempFolder dir;
  write_text(dir / "a", "first content");
  EXPECT_EQ(read_text(dir / "a"), "first content");
  write_text(dir / "a", "short");  // an existing file is cut first
  EXPECT_EQ(read_text(dir / "a"), "short");
  {
    auto file = platform::create_private(dir / "a");  // opening keeps the content
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*file->size(), 5u);
  }
  write_text(dir / "b", "replacement");
  ASSERT_TRUE(platform::replace_file(dir / "b", dir / "a").ok());
  EXPECT_EQ(read_text(dir / "a"), "replacement");
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_TRUE(platform::sync_folder(dir.path()).ok());
  // A read into a buffer longer than the file stops at its end.
  auto file = platform::open_read(dir / "a");
  ASSERT_TRUE(file.ok());
  SecretBuffer buffer;
  buffer.resize(100);
  EXPECT_EQ(*file->read_all(buffer.span()), 11u);
}

TEST(PlatformFile, ErrorsTellMissingFilesApart) {
  testing::TempFolder dir;
  auto missing = platform::open_read(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_FALSE(missing.error().text.empty());
  auto no_folder = platform::create_private(dir / "none" / "x");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_TRUE(no_folder.error().not_found);
  auto rename = platform::replace_file(dir / "none", dir / "other");
  ASSERT_FALSE(rename.ok());
  EXPECT_TRUE(rename.error().not_found);
  fs::create_directory(dir / "folder");
  auto folder = platform::create_private(dir / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.error().not_found);
#ifndef _WIN32
  // Windows has no folder flush to fail: its moves are written through.
  EXPECT_FALSE(platform::sync_folder(dir / "none").ok());
#endif
}

TEST(PlatformFile, PathTextIsUtf8) {
  const fs::path p = fs::path(u8"caf\u00e9") / u8"\U0001F600.dat";
  const std::string text = platform::path_text(p);
  EXPECT_NE(text.find("caf\xc3\xa9"), std::string::npos) << text;
  EXPECT_NE(text.find("\xf0\x9f\x98\x80.dat"), std::string::npos) << text;
}

#ifndef _WIN32
TEST(PlatformFile, PrivateFilesAreOwnerOnlyAndAWiderOneIsNarrowed) {
  testing::TempFolder dir;
  write_text(dir / "new", "x");
  EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  write_text(dir / "wide", "old");
  fs::permissions(dir / "wide", fs::perms::all);
  auto file = platform::create_private(dir / "wide");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(fs::status(dir / "wide").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*file->size(), 3u);
}
#endif

// Names that lead to a folder, a pipe, a socket or a device: each is refused at once (a pipe that
// nobody reads must not hold the caller until someone does), and nothing of it is changed.
TEST(PlatformFile, OnlyARegularFileIsOpenedAndNothingWaits) {
  testing::TempFolder dir;
  struct Case {
    std::string what;
    fs::path path;
    std::string text;               // the error's text
    std::function<void()> release;  // lets a blocked open go on, so that a failure still ends
  };
  std::vector<Case> cases;
  fs::create_directory(dir / "folder");
#ifndef _WIN32
  cases.push_back({"a folder", dir / "folder", "Is a directory", {}});
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto open_reader = [fifo] { return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK); };
  cases.push_back({"a pipe that nobody reads", fifo, std::string(platform::kNotRegularFile), [&] {
                     const int reader = open_reader();
                     std::this_thread::sleep_for(std::chrono::seconds(1));
                     ::close(reader);
                   }});
  const int reader = open_reader();
  ASSERT_GE(reader, 0);
  const fs::path read_pipe = dir / "read-pipe";
  ASSERT_EQ(::mkfifo(read_pipe.c_str(), 0600), 0);
  const int read_end = ::open(read_pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_end, 0);
  ::close(reader);
  cases.push_back({"a pipe that is read", read_pipe, std::string(platform::kNotRegularFile), {}});
  struct stat null_before {};
  ASSERT_EQ(::stat("/dev/null", &null_before), 0);
  cases.push_back({"/dev/null", "/dev/null", std::string(platform::kNotRegularFile), {}});
  const fs::path socket_path = dir / "socket";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (sock >= 0 && socket_path.native().size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      cases.push_back({"a socket", socket_path, std::string(platform::kNotRegularFile), {}});
  }
#else
  cases.push_back({"a folder", dir / "folder", std::string(platform::kNotRegularFile), {}});
  cases.push_back({"the null device", "NUL", std::string(platform::kNotRegularFile), {}});
  const std::wstring pipe_name = L"\\\\.\\pipe\\fenk-test-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                       4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  cases.push_back({"a pipe that nobody reads", fs::path(pipe_name), std::string(platform::kNotRegularFile), {}});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opening = std::async(std::launch::async, [&] { return platform::create_private(c.path); });
    if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waits";
      if (c.release) c.release();
    }
    auto file = opening.get();
    ASSERT_FALSE(file.ok());
    EXPECT_FALSE(file.error().not_found);
    EXPECT_EQ(file.error().text, c.text);
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
#ifndef _WIN32
  // The device keeps its mode: narrowing it would lock every other program out of it.
  struct stat null_after {};
  ASSERT_EQ(::stat("/dev/null", &null_after), 0);
  EXPECT_EQ(null_after.st_mode, null_before.st_mode);
  ::close(read_end);
  if (sock >= 0) ::close(sock);
#else
  CloseHandle(pipe);
#endif
}

#ifdef _WIN32
// Like mode 0600: every file made private is given a protected list naming the current user only,
// which takes nothing from the folder's; a file that was there before is narrowed to the same list.
// (Wine keeps no lists: there only the list given is checked.)
TEST(PlatformFile, PrivateFilesOnWindowsAreGivenAnOwnerOnlyList) {
  auto attributes = platform::detail::private_access().attributes();
  ASSERT_TRUE(attributes.ok()) << attributes.error().text;
  EXPECT_EQ(test_windows::owner_only_problem((*attributes)->lpSecurityDescriptor), "");
  EXPECT_FALSE((*attributes)->bInheritHandle);
}

TEST(PlatformFile, PrivateFilesOnWindowsAdmitOnlyTheCurrentUser) {
  testing::TempFolder dir;
  if (!test_windows::stores_access_lists(dir.path()))
    GTEST_SKIP() << "this system does not keep the access lists files are given (wine)";
  write_text(dir / "new", "x");
  EXPECT_EQ(test_windows::owner_only_problem(dir / "new"), "");
  ASSERT_TRUE(platform::create_new_private(dir / "exclusive").ok());
  EXPECT_EQ(test_windows::owner_only_problem(dir / "exclusive"), "");
  { std::ofstream(dir / "inherited") << "old"; }
  EXPECT_NE(test_windows::owner_only_problem(dir / "inherited"), "");  // the folder's list, as made by others
  auto file = platform::create_private(dir / "inherited");
  ASSERT_TRUE(file.ok()) << file.error().text;
  EXPECT_EQ(*file->size(), 3u);
  EXPECT_EQ(test_windows::owner_only_problem(dir / "inherited"), "");
  ASSERT_TRUE(file->close().ok());
  // A move keeps the list: the file that replaces another has its own.
  ASSERT_TRUE(platform::replace_file(dir / "new", dir / "inherited").ok());
  EXPECT_EQ(test_windows::owner_only_problem(dir / "inherited"), "");
}

// A reader that holds the target without delete sharing keeps it from being replaced; the move is
// tried again for a while, gives up marked "in use", and goes through once the reader has closed.
TEST(PlatformFile, AReplaceWaitsForAReaderOnlySoLong) {
  testing::TempFolder dir;
  write_text(dir / "target", "old");
  write_text(dir / "new", "new");
  {
    test_windows::HeldFile reader(dir / "target");
    ASSERT_TRUE(reader.is_open());
    auto refused = platform::replace_file(dir / "new", dir / "target");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().in_use);
    EXPECT_EQ(reader.read_all(), "old");
  }
  EXPECT_EQ(read_text(dir / "new"), "new");
  // Other refusals are not waited for, nor marked.
  fs::create_directory(dir / "folder");
  auto folder = platform::replace_file(dir / "new", dir / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.error().in_use);
}
#endif

TEST(SecretBuffer, GrowsCopiesAndMovesItsBytes) {
  SecretBuffer a(4);
  EXPECT_EQ(a.capacity(), 4u);
  a.append(std::string_view("0123456789"));
  a.push_back('!');
  EXPECT_EQ(a.view(), "0123456789!");
  SecretBuffer b = a;
  EXPECT_EQ(b.view(), a.view());
  EXPECT_NE(b.data(), a.data());
  SecretBuffer c = std::move(a);
  EXPECT_EQ(c.view(), "0123456789!");
  EXPECT_TRUE(a.empty());
  c.resize(3);
  EXPECT_EQ(c.view(), "012");
  c.resize(5);
  EXPECT_EQ(c.view(), std::string_view("012\0\0", 5));
  const size_t capacity = c.capacity();
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.capacity(), capacity);
  b = c;
  EXPECT_TRUE(b.empty());

  Seed s;
  s.data()[0] = 7;
  const Seed t = s;
  EXPECT_EQ(t, s);
  EXPECT_EQ(SecretString("abc"), SecretString("abc"));
}

}  // namespace
}  // namespace fenk
