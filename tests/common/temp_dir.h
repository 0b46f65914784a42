// A fresh folder under the system's temporary folder, with a random name, removed with its content
// when released. Portable: no mkdtemp, no process ids.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace test_temp {

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "fenk-test") {
    std::random_device entropy;
    std::mt19937_64 rng((static_cast<uint64_t>(entropy()) << 32) ^ entropy());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[17];
      static constexpr char HEX[] = "0123456789abcdef";
      uint64_t r = rng();
      for (char& c : name) {
        c = HEX[r & 15];
        r >>= 4;
      }
      name[16] = '\0';
      std::error_code ec;
      const std::filesystem::path candidate = base / (std::string(prefix) + "-" + name);
      if (std::filesystem::create_directory(candidate, ec)) {  // false when it exists already
        path_ = candidate;
        return;
      }
    }
    std::abort();  // a hundred taken random names: the temporary folder is not usable
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken the owner's write permission away; without it nothing inside would go.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_temp
