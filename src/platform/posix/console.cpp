/*
 * Writes text straight to standard output or standard error, holding one lock for the whole text
 * so that pieces from different threads do not mix.
 */
#include "src/platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace fenk::platform {
namespace {

std::mutex write_mutex;

int descriptor_of(Stream stream) { return stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

void write_text(Stream stream, std::string_view text) {
  std::lock_guard lock(write_mutex);
  const int fd = descriptor_of(stream);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Any failure but an interruption drops the rest of the text, and the caller is not told.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace fenk::platform
