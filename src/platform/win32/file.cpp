#include "src/platform/file.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include "src/platform/win32/private_access.h"
#include "src/platform/win32/system_text.h"

#include <algorithm>
#include <string>
#include <utility>

namespace fenk::platform {
namespace {

const File::Handle kInvalid = INVALID_HANDLE_VALUE;

std::string utf8_of(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

FileError error_of(DWORD code) {
  return FileError{code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND, detail::system_text(code)};
}

FileError last_error() { return error_of(GetLastError()); }

// Largest transfer one ReadFile or WriteFile call is given.
constexpr size_t kChunk = size_t{1} << 30;

}  // namespace

namespace detail {

PrivateAccess::PrivateAccess() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    error_ = GetLastError();
    return;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user_.resize(size);
  const BOOL got = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
  error_ = got ? 0 : GetLastError();
  CloseHandle(token);
  if (!got) return;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
  acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
  auto* acl = reinterpret_cast<ACL*>(acl_.data());
  // Protected, so that nothing of the folder's list is inherited, now or when the list is reapplied.
  if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    error_ = GetLastError();
    return;
  }
  attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
}

FileResult<SECURITY_ATTRIBUTES*> PrivateAccess::attributes() {
  if (error_ != 0) return Err{error_of(error_)};
  return &attributes_;
}

PrivateAccess& private_access() {
  static PrivateAccess access;
  return access;
}

}  // namespace detail

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kInvalid) CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

File::~File() {
  if (handle_ != kInvalid) CloseHandle(handle_);
}

bool File::is_open() const { return handle_ != kInvalid; }

FileResult<uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_, &size)) return Err{last_error()};
  return static_cast<uint64_t>(size.QuadPart);
}

FileResult<size_t> File::read_all(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const DWORD want = static_cast<DWORD>(std::min(out.size() - done, kChunk));
    DWORD got = 0;
    if (!ReadFile(handle_, out.data() + done, want, &got, nullptr)) return Err{last_error()};
    if (got == 0) break;
    done += got;
  }
  return done;
}

FileResult<void> File::write_all(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min(bytes.size() - done, kChunk));
    DWORD put = 0;
    if (!WriteFile(handle_, bytes.data() + done, want, &put, nullptr)) return Err{last_error()};
    done += put;
  }
  return {};
}

FileResult<void> File::cut(uint64_t length) {
  LARGE_INTEGER place{};
  place.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFilePointerEx(handle_, place, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_)) return Err{last_error()};
  return {};
}

FileResult<void> File::sync() {
  if (!FlushFileBuffers(handle_)) return Err{last_error()};
  return {};
}

FileResult<void> File::close() {
  const Handle h = std::exchange(handle_, kInvalid);
  if (!CloseHandle(h)) return Err{last_error()};
  return {};
}

FileResult<File> open_read(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err{last_error()};
  return File(h);
}

namespace {

bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

FileError not_regular() { return FileError{false, std::string(kNotRegularFile)}; }

// Opens `path` for writing with `disposition`, owner-only when it is created. Only a disk file is
// kept: a name such as NUL, CON or a pipe's opens a device, and a folder cannot be written.
FileResult<HANDLE> open_private(const std::filesystem::path& path, DWORD disposition) {
  TOLV_TRY_ASSIGN(SECURITY_ATTRIBUTES* const attributes, detail::private_access().attributes());
  // WRITE_DAC narrows an existing file's list; a file of another owner may refuse it, and is then
  // opened without, as a file system without modes refuses a mode change on POSIX.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ, attributes, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD code = GetLastError();
  bool narrow = true;
  if (h == INVALID_HANDLE_VALUE && code == ERROR_ACCESS_DENIED) {
    if (is_folder(path)) return Err{not_regular()};
    h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, attributes, disposition, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    code = GetLastError();
    narrow = false;
  }
  if (h == INVALID_HANDLE_VALUE) return Err{error_of(code)};
  const bool existed = code == ERROR_ALREADY_EXISTS;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return Err{not_regular()};
  }
  // A file made here has the list given above; one that was there is narrowed to it.
  if (existed && narrow) {
    (void)SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, detail::private_access().acl(), nullptr);
  }
  return h;
}

}  // namespace

FileResult<File> create_private(const std::filesystem::path& path) {
  TOLV_TRY_ASSIGN(const HANDLE h, open_private(path, OPEN_ALWAYS));
  return File(h);
}

FileResult<File> create_new_private(const std::filesystem::path& path) {
  TOLV_TRY_ASSIGN(const HANDLE h, open_private(path, CREATE_NEW));
  return File(h);
}

namespace {
FileResult<FileId> id_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Err{last_error()};
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}
}  // namespace

FileResult<FileId> file_id(const std::filesystem::path& path) {
  // No access rights asked: reading the identity needs none. Backup semantics let a folder open too.
  const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err{last_error()};
  auto id = id_of(h);
  CloseHandle(h);
  return id;
}

FileResult<FileId> file_id(const File& file) { return id_of(file.handle_); }

namespace {

// Whether a refused move failed because another program holds `to` open without delete sharing (an
// editor, a script reading .cookie), which passes once it closes the file. A read-only file or a
// folder is refused for good.
bool held_by_another(DWORD code, const std::filesystem::path& to) {
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION) return false;
  const DWORD attributes = GetFileAttributesW(to.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
}

constexpr ULONGLONG kReplaceRetryMs = 1000;
constexpr DWORD kReplaceFirstPauseMs = 10;
constexpr DWORD kReplaceLongestPauseMs = 100;

}  // namespace

FileResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const ULONGLONG deadline = GetTickCount64() + kReplaceRetryMs;
  DWORD pause = kReplaceFirstPauseMs;
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = GetLastError();
    if (!held_by_another(code, to)) return Err{error_of(code)};
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      FileError e = error_of(code);
      e.in_use = true;
      return Err{std::move(e)};
    }
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(pause, deadline - now)));
    pause = std::min(pause * 2, kReplaceLongestPauseMs);
  }
}

FileResult<void> sync_folder(const std::filesystem::path&) {
  // MOVEFILE_WRITE_THROUGH does not return before the move is on disk, and NTFS journals the
  // folder's entries; a folder handle cannot be flushed without rights a user may lack.
  return {};
}

std::string path_text(const std::filesystem::path& path) {
  const std::wstring& w = path.native();
  return utf8_of(w.c_str(), static_cast<int>(w.size()));
}

FileResult<void> create_directories(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Err{error_of(ERROR_DIRECTORY)};
  }
  const auto parent = folder.parent_path();
  // A drive's root ("C:\\") is its own parent.
  if (!parent.empty() && parent != folder) {
    if (auto made = platform::create_directories(parent); !made) return made;
  }
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return Err{error_of(code)};
  }
  return {};
}

FileResult<void> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return Err{error_of(code)};
  }
  return {};
}

}  // namespace fenk::platform
