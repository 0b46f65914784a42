// Windows only: a file held open by "another program" the way editors and scripts hold one (reading,
// sharing read and write but not delete, so it cannot be replaced), and a check that an access list
// is owner-only (protected, one entry: full access for the user the test runs as).
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_windows {

class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& path)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { close(); }

  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (is_open()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  // The whole file as this handle reads it now, from the start.
  std::string read_all() {
    std::string out;
    SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(handle_, chunk, sizeof chunk, &got, nullptr) && got > 0) out.append(chunk, got);
    return out;
  }

 private:
  HANDLE handle_;
};

// The SID of the user the test runs as, in `buffer`.
inline PSID current_user(std::vector<unsigned char>& buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  const BOOL got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  return got ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

// Empty when `descriptor` holds the owner-only list; else what is wrong with it.
inline std::string owner_only_problem(PSECURITY_DESCRIPTOR descriptor) {
  std::vector<unsigned char> user;
  PSID me = current_user(user);
  if (me == nullptr) return "no token user";
  std::string problem;
  const auto add = [&problem](const std::string& what) { problem += (problem.empty() ? "" : "; ") + what; };
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
    return "not a readable descriptor";
  if (!(control & SE_DACL_PROTECTED)) add("the access list is not protected");
  if (!present || dacl == nullptr) {
    add("no access list (everyone may open it)");
  } else if (dacl->AceCount != 1) {
    add(std::to_string(dacl->AceCount) + " entries");
  } else {
    void* entry = nullptr;
    GetAce(dacl, 0, &entry);
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) add("the entry is not an allowing one");
    if (ace->Header.AceFlags & INHERITED_ACE) add("the entry is inherited");
    if (!EqualSid(const_cast<DWORD*>(&ace->SidStart), me)) add("the entry names another account");
    if ((ace->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS) add("the user lacks full access");
  }
  return problem;
}

// The same for the list the file at `path` has.
inline std::string owner_only_problem(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return "GetNamedSecurityInfoW failed: " + std::to_string(code);
  std::string problem = owner_only_problem(descriptor);
  LocalFree(descriptor);
  return problem;
}

// Whether the system keeps the access list a file is given. Wine (8) does not: it shows a list made
// from the file's POSIX mode, whatever was set.
inline bool stores_access_lists(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / "access-list-probe";
  const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  std::vector<unsigned char> user;
  PSID me = current_user(user);
  std::vector<unsigned char> list(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + (me ? GetLengthSid(me) : 0));
  auto* acl = reinterpret_cast<ACL*>(list.data());
  const bool set = me != nullptr && InitializeAcl(acl, static_cast<DWORD>(list.size()), ACL_REVISION) &&
                   AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, me) &&
                   SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.c_str()), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, acl, nullptr) == ERROR_SUCCESS;
  const bool kept = set && owner_only_problem(probe).empty();
  DeleteFileW(probe.c_str());
  return kept;
}

}  // namespace test_windows

#endif
