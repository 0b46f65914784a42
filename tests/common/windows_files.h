// Windows only: a file held open by "another program" the way editors and scripts hold one (reading,
// sharing read and write but not delete, so it cannot be replaced), and a check that a file's access
// list is owner-only (protected, one entry: full access for the user the test runs as).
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

// Empty when the file's access list is the owner-only one; else what is wrong with it.
inline std::string owner_only_problem(const std::filesystem::path& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "no process token";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const BOOL got = GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!got) return "no token user";
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return "GetNamedSecurityInfoW failed: " + std::to_string(code);
  std::string problem;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    problem = "no descriptor control";
  } else if (!(control & SE_DACL_PROTECTED)) {
    problem = "the access list is not protected";
  } else if (dacl == nullptr) {
    problem = "no access list (everyone may open it)";
  } else if (dacl->AceCount != 1) {
    problem = std::to_string(dacl->AceCount) + " entries";
  } else {
    void* entry = nullptr;
    GetAce(dacl, 0, &entry);
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      problem = "the entry is not an allowing one";
    } else if (ace->Header.AceFlags & INHERITED_ACE) {
      problem = "the entry is inherited";
    } else if (!EqualSid(const_cast<DWORD*>(&ace->SidStart), me)) {
      problem = "the entry names another account";
    } else if ((ace->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS) {
      problem = "the user lacks full access";
    }
  }
  LocalFree(descriptor);
  return problem;
}

}  // namespace test_windows

#endif
