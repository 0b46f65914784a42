// Exclusive owner-only creation and file identity, as restore and backup use them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "src/platform/file.h"
#include "tests/wallet/temp_folder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fenk {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes, white space included. A file that cannot be opened gives an empty string, which
// still fails a comparison with real content.
std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlatformFileId, CreateNewNeverOpensAnExistingFile) {
  testing::TempFolder dir;
  const fs::path p = dir / "copy.dat";
  auto made = platform::create_new_private(p);
  ASSERT_TRUE(made.ok()) << made.error().text;
  const std::string text = "first";
  ASSERT_TRUE(made->write_all({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).ok());
  // Closed before the second attempt, so that the refusal comes from the file's existence and not
  // from an open handle.
  ASSERT_TRUE(made->close().ok());
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto again = platform::create_new_private(p);
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(again.error().not_found);
  EXPECT_FALSE(again.error().text.empty());
  // The refused call must not have emptied the file either.
  EXPECT_EQ(content(p), "first");
  auto no_folder = platform::create_new_private(dir / "missing" / "copy.dat");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_TRUE(no_folder.error().not_found);
}

TEST(PlatformFileId, NamesAndOpenFilesOfOneFileShareAnId) {
  testing::TempFolder dir;
  const fs::path a = dir / "a.dat";
  const fs::path b = dir / "b.dat";
  for (const fs::path& p : {a, b}) ASSERT_TRUE(platform::create_new_private(p).ok());
  auto id_a = platform::file_id(a);
  auto id_b = platform::file_id(b);
  ASSERT_TRUE(id_a.ok() && id_b.ok());
  // Both files are empty, so the ids cannot come from content.
  EXPECT_NE(*id_a, *id_b);
  // A different spelling of the same path: the id belongs to the file, not its name.
  EXPECT_EQ(*platform::file_id(dir / "." / "a.dat"), *id_a);
  auto open = platform::create_private(a);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(*platform::file_id(*open), *id_a);
  std::error_code ec;
  // Links may be unsupported or not permitted; the error code then skips the check instead of
  // throwing.
  fs::create_hard_link(a, dir / "hard.dat", ec);
  if (!ec) {
    EXPECT_EQ(*platform::file_id(dir / "hard.dat"), *id_a);
  }
  // A successful call clears ec, so an earlier hard link failure does not skip this check. The id
  // must be that of the link's target.
  fs::create_symlink(a, dir / "soft.dat", ec);
  if (!ec) {
    EXPECT_EQ(*platform::file_id(dir / "soft.dat"), *id_a);
  }
  auto missing = platform::file_id(dir / "none.dat");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found);
}

}  // namespace
}  // namespace fenk
