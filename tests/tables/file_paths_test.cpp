// A database file at a path that is not plain ASCII: a data folder under a user name with accented or
// non-Latin letters is ordinary, and on Windows only the wide form of such a path opens it.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/common/temp_dir.h"
#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

TEST(FilePaths, DatabaseInAFolderWithANonAsciiName) {
  const test_temp::TempDir temp("tolv-paths");
  const std::filesystem::path folder = temp.path() / std::filesystem::path(u8"Jürgen Ødegård ユーザー");
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / std::filesystem::path(u8"chaîne.db");
  tolv::DatabaseOptions options;
  options.read_cache_size = CACHE;
  options.write_cache_size = CACHE;
  {
    auto db = options.create(file);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    write_and_commit(*db, HEADERS, {{1, value_of(1, 40)}, {2, value_of(2, 900)}});
    // The lock holds at this path too.
    auto second = options.create(file);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  }
  // The file is where the path says, under its own name, and reopens with its content.
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(std::filesystem::directory_iterator(folder)->path().filename(), file.filename());
  auto db = options.create(file);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ(read_model(*db, HEADERS), (Model{{1, value_of(1, 40)}, {2, value_of(2, 900)}}));
}

}  // namespace
}  // namespace tables_test
