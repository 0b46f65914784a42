// POSIX forms of run_child_and_kill (fork, two pipes, SIGKILL) and run_self (fork and exec of
// /proc/self/exe, which the benchmark, measured on Linux only, can rely on).
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/storage_compare/process.h"

namespace storage_compare {
namespace {

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[512];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

Status os_failure(const char* what) {
  return Status::failure(std::string(what) + ": " + std::strerror(errno));
}

// The child's side: the body, then its outcome on the pipe ('E' and a message, or 'D' for done), then
// wait until the parent kills it or goes away. _exit skips every destructor and atexit handler, so no
// engine is closed on the way out.
[[noreturn]] void run_child(const std::function<Status(const std::function<void()>&)>& body, int report_fd,
                            int hold_fd) {
  Status s = body([report_fd] { write_all(report_fd, "R"); });
  write_all(report_fd, s.ok() ? std::string("D") : "E" + s.message());
  for (;;) {
    char c;
    ssize_t n = read(hold_fd, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  _exit(0);
}

}  // namespace

Status run_child_and_kill(const std::function<Status(const std::function<void()>& ready)>& body) {
  int report[2];
  int hold[2];
  if (pipe(report) != 0) return os_failure("pipe");
  if (pipe(hold) != 0) {
    close(report[0]);
    close(report[1]);
    return os_failure("pipe");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    close(hold[1]);
    run_child(body, report[1], hold[0]);
  }
  close(report[1]);
  close(hold[0]);
  if (pid < 0) {
    Status s = os_failure("fork");
    close(report[0]);
    close(hold[1]);
    return s;
  }

  char first = 0;
  ssize_t n;
  do {
    n = read(report[0], &first, 1);
  } while (n < 0 && errno == EINTR);
  kill(pid, SIGKILL);
  std::string rest = read_all(report[0]);  // ends when the killed child's end of the pipe closes
  close(report[0]);
  close(hold[1]);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return os_failure("waitpid");
  }

  if (n == 1 && first == 'R') return {};
  if (n == 1 && first == 'E') return Status::failure("in the child: " + rest);
  if (n == 1 && first == 'D') return Status::failure("the child finished before the kill point");
  return Status::failure("the child ended before the kill point");
}

Status run_self(const std::vector<std::string>& args, std::string& out) {
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  int output[2];
  if (pipe(output) != 0) return os_failure("pipe");
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(output[0]);
    if (dup2(output[1], STDOUT_FILENO) < 0) _exit(126);
    close(output[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(output[1]);
  if (pid < 0) {
    Status s = os_failure("fork");
    close(output[0]);
    return s;
  }
  out = read_all(output[0]);
  close(output[0]);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return os_failure("waitpid");
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return {};
  return Status::failure(WIFEXITED(wait_status) ? "the child exited with status " + std::to_string(WEXITSTATUS(wait_status))
                                                : "the child was ended by signal " + std::to_string(WTERMSIG(wait_status)));
}

}  // namespace storage_compare
