// The folder operations of file_backend.h for Windows.
#ifdef _WIN32

#include <windows.h>

#include <string>

#include "tolv/src/tree_store/page_store/file_backend.h"

namespace tolv {

namespace {

IoError last_win32_error() {
  const DWORD code = ::GetLastError();
  wchar_t* text = nullptr;
  const DWORD len = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string utf8;
  if (len > 0 && text != nullptr) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      utf8.resize(static_cast<size_t>(bytes));
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), utf8.data(), bytes, nullptr, nullptr);
    }
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r' || utf8.back() == ' ')) utf8.pop_back();
  }
  if (text != nullptr) ::LocalFree(text);
  if (utf8.empty()) utf8 = "Windows error " + std::to_string(code);
  return IoError{IoError::Kind::Os, static_cast<int>(code), utf8};
}

}  // namespace

Result<bool, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused; write-through returns only once the
  // rename is on disk, so the folder needs no sync of its own.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  ::SetLastError(code);
  return err(last_win32_error());
}

Result<void, IoError> sync_folder(const std::filesystem::path&) {
  return {};  // rename_no_replace writes through
}

Result<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str())) return {};
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  ::SetLastError(code);
  return err(last_win32_error());
}

}  // namespace tolv

#endif  // _WIN32
