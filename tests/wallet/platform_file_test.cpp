// The platform's whole-file calls and the secret buffers the wallet moves file bytes into.
#include "src/platform/file.h"

#include <gtest/gtest.h>

#include <string>

#include "src/lib/secret.h"
#include "tests/wallet/temp_folder.h"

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
