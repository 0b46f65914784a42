/*
 * Prints a message, then aborts without running destructors.
 */
#include "tolv/src/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace tolv {

void fatal(std::string_view message) {
  // The precision is needed because string_view may lack a terminator.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tolv
