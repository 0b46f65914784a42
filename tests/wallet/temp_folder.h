// A folder under the system's temporary folder with a random name, removed with everything in it
// when the object goes away.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace fenk::testing {

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    const auto name = "fenk-wallet-" + std::to_string(rd()) + "-" + std::to_string(rd());
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace fenk::testing
