/*
 * Reads environment variables and arguments, and lets a thread wait for SIGINT, SIGTERM and SIGHUP
 * instead of handling them asynchronously. Call block_interrupts before starting other threads,
 * which inherit its mask, and before wait_interrupt, because sigwait needs the signals blocked.
 */
#include "src/platform/environment.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fenk::platform {
namespace {

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::optional<std::filesystem::path> env_var(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  // An unset variable gives nothing, while one set to an empty value gives an empty path.
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

void binary_output() {}

bool block_interrupts(std::string& why) {
  const sigset_t set = interrupt_set();
  const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    // pthread_sigmask returns its error code and does not set errno.
    why = std::strerror(rc);
    return false;
  }
  return true;
}

void unblock_interrupts() {
  const sigset_t set = interrupt_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool wait_interrupt() {
  const sigset_t set = interrupt_set();
  int signal_number = 0;
  for (;;) {
    const int rc = sigwait(&set, &signal_number);
    if (rc == 0) return true;
    if (rc != EINTR) return false;
  }
}

void interrupts_done() {}

}  // namespace fenk::platform
