// Runs one test of this test binary in a child process: the binary is started again with a gtest filter
// naming a role (a DISABLED_ test, so a normal run skips it) and an argument in the environment. The child
// reports to its parent through its standard output, which is a pipe: report() writes a line that
// next_report() returns; the rest of the child's output (gtest's own) is passed over. The same code on
// POSIX (posix_spawn, kill) and on Windows (CreateProcessW, TerminateProcess).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
extern char** environ;
#endif

namespace test_child {

inline constexpr char ARGUMENT_VARIABLE[] = "FENK_TEST_CHILD_ARGUMENT";
inline constexpr char REPORT_MARK = '@';

// In a child: the argument its parent gave; empty in a normal run (the role should then do nothing).
inline std::filesystem::path argument() {
#ifdef _WIN32
  std::wstring name(ARGUMENT_VARIABLE, ARGUMENT_VARIABLE + sizeof ARGUMENT_VARIABLE - 1);
  const wchar_t* value = _wgetenv(name.c_str());
#else
  const char* value = std::getenv(ARGUMENT_VARIABLE);
#endif
  return value ? std::filesystem::path(value) : std::filesystem::path();
}

// In a child: one report line for the parent, written through at once.
inline void report(std::string_view line) {
  std::printf("%c%.*s\n", REPORT_MARK, static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

// How a child ended.
struct Exit {
  bool killed = false;  // ended by kill()
  int code = 0;         // the exit code when it ended by itself
};

class ChildProcess {
 public:
  // Starts this test binary running only `test` (for example "Suite.DISABLED_Role") with `arg` as its
  // argument. Fails the calling test (and returns nothing) when the process cannot be started.
  static std::optional<ChildProcess> start(const std::string& test, const std::filesystem::path& arg) {
    ChildProcess child;
    if (!child.spawn(test, arg)) return std::nullopt;
    return child;
  }

  ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    std::swap(process_, o.process_);
    std::swap(output_, o.output_);
    std::swap(buffered_, o.buffered_);
    std::swap(killed_, o.killed_);
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (running()) {
      kill();
      wait();
    }
    close_output();
  }

  // The next report line without its mark; nothing once the child's output has ended (it exited or was
  // killed). Blocks until a line or the end comes.
  std::optional<std::string> next_report() {
    for (;;) {
      const size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == REPORT_MARK) return line.substr(1);
        continue;
      }
      char chunk[4096];
      const long got = read_output(chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<size_t>(got));
    }
  }

  // Ends the child at once, wherever it is.
  void kill() {
    if (!running()) return;
    killed_ = true;
#ifdef _WIN32
    TerminateProcess(process_, KILLED_CODE);
#else
    ::kill(process_, SIGKILL);
#endif
  }

  // Waits for the child to end and reaps it.
  Exit wait() {
    Exit exit;
    if (!running()) return exit;
#ifdef _WIN32
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    exit.killed = killed_ && code == KILLED_CODE;
    exit.code = static_cast<int>(code);
#else
    int status = 0;
    while (::waitpid(process_, &status, 0) < 0 && errno == EINTR) {
    }
    process_ = -1;
    exit.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return exit;
  }

 private:
  ChildProcess() = default;

  static std::string filter_argument(const std::string& test) { return "--gtest_filter=" + test; }

#ifdef _WIN32
  static constexpr UINT KILLED_CODE = 0xDEAD;

  bool running() const { return process_ != nullptr; }
  void close_output() {
    if (output_ != nullptr) CloseHandle(output_);
    output_ = nullptr;
  }
  long read_output(char* into, size_t size) {
    DWORD got = 0;
    if (!ReadFile(output_, into, static_cast<DWORD>(size), &got, nullptr)) return -1;  // the writer is gone
    return static_cast<long>(got);
  }

  static std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  // This process's environment with the argument variable set to `arg`.
  static std::vector<wchar_t> environment_with(const std::filesystem::path& arg) {
    const std::wstring name = widen(ARGUMENT_VARIABLE) + L"=";
    std::vector<wchar_t> block;
    wchar_t* env = GetEnvironmentStringsW();
    for (const wchar_t* entry = env; entry != nullptr && *entry != L'\0';) {
      const std::wstring s(entry);
      if (s.rfind(name, 0) != 0) block.insert(block.end(), s.c_str(), s.c_str() + s.size() + 1);
      entry += s.size() + 1;
    }
    if (env != nullptr) FreeEnvironmentStringsW(env);
    const std::wstring ours = name + arg.native();
    block.insert(block.end(), ours.c_str(), ours.c_str() + ours.size() + 1);
    block.push_back(L'\0');
    return block;
  }

  bool spawn(const std::string& test, const std::filesystem::path& arg) {
    std::vector<wchar_t> self(32768);
    const DWORD len = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (len == 0 || len >= self.size()) {
      ADD_FAILURE() << "no path of the test binary";
      return false;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
      ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
      return false;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);  // only the write end goes to the child
    output_ = read_end;

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring command = L"\"" + std::wstring(self.data(), len) + L"\" " + widen(filter_argument(test)) +
                           L" --gtest_also_run_disabled_tests";
    std::vector<wchar_t> environment = environment_with(arg);
    PROCESS_INFORMATION info = {};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                        environment.data(), nullptr, &startup, &info);
    const DWORD error = GetLastError();
    CloseHandle(write_end);  // the child's copy is the only writer left: its end is our end of file
    if (!started) {
      ADD_FAILURE() << "CreateProcessW failed: " << error;
      return false;
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    return true;
  }

  HANDLE process_ = nullptr;
  HANDLE output_ = nullptr;
#else
  bool running() const { return process_ > 0; }
  void close_output() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }
  long read_output(char* into, size_t size) {
    for (;;) {
      const ssize_t got = ::read(output_, into, size);
      if (got < 0 && errno == EINTR) continue;
      return static_cast<long>(got);
    }
  }

  bool spawn(const std::string& test, const std::filesystem::path& arg) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      ADD_FAILURE() << "no path of the test binary: " << ec.message();
      return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed: " << errno;
      return false;
    }
    output_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);  // dup2 clears close-on-exec

    const std::string variable = std::string(ARGUMENT_VARIABLE) + "=";
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind(variable, 0) != 0) env_strings.emplace_back(*e);
    }
    env_strings.push_back(variable + arg.native());
    std::vector<char*> env;
    for (std::string& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::string program = self.native();
    std::string filter = filter_argument(test);
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);  // the child's copy is the only writer left: its end is our end of file
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn failed: " << rc;
      return false;
    }
    process_ = pid;
    return true;
  }

  pid_t process_ = -1;
  int output_ = -1;
#endif
  std::string buffered_;
  bool killed_ = false;
};

}  // namespace test_child
