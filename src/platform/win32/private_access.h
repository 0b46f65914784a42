// The access list of a private file on Windows, as mode 0600 on POSIX: one entry, full access for
// the user this process runs as, protected so that nothing of the folder's list is inherited.
// Requires: <windows.h> included.
#pragma once

#include <vector>

#include "src/platform/file.h"

namespace fenk::platform::detail {

class PrivateAccess {
 public:
  // Reads the process's user; a failure is kept and given by attributes().
  PrivateAccess();
  PrivateAccess(const PrivateAccess&) = delete;
  PrivateAccess& operator=(const PrivateAccess&) = delete;

  // The attributes to create a file with (valid as long as this object), or the error that kept
  // them from being made.
  FileResult<SECURITY_ATTRIBUTES*> attributes();
  // The list alone, to narrow an existing file. Requires: attributes() succeeded.
  ACL* acl() { return reinterpret_cast<ACL*>(acl_.data()); }

 private:
  DWORD error_ = 0;
  std::vector<unsigned char> user_;  // TOKEN_USER with its SID
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// The one object of the process, made on first use; the user of a process does not change.
PrivateAccess& private_access();

}  // namespace fenk::platform::detail
