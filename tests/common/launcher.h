// Starts a program with arguments, its standard output and error going to files, and waits for it
// with a bound. POSIX: posix_spawn and wait4; Windows: CreateProcessW. No shell. Shared by the tests
// and the benchmarks that run real fenkd processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "src/platform/socket.h"
#include "tests/common/temp_dir.h"

namespace test_launch {

// A loopback port nothing listens on just now (0 when none could be had).
inline uint16_t free_port() {
  auto listener = fenk::platform::listen_tcp(*fenk::SocketAddress::parse("127.0.0.1:0"), 1);
  if (!listener) return 0;
  auto address = listener->local_address();
  return address ? address->port : 0;
}

using test_temp::read_file;

class Process {
 public:
  // Starts `program` with `args`; output to `out` and `err`. False when it cannot be started.
  bool start(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::filesystem::path& out, const std::filesystem::path& err) {
#ifdef _WIN32
    std::wstring line = L"\"" + program.wstring() + L"\"";
    for (const auto& a : args) line += L" \"" + std::filesystem::path(std::u8string(a.begin(), a.end())).wstring() + L"\"";
    SECURITY_ATTRIBUTES inherit{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), nullptr, TRUE};
    HANDLE o = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE e = CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = o;
    si.hStdError = e;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(o);
    CloseHandle(e);
    if (!ok) return false;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    return true;
#else
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
#endif
  }

  // The exit status once it ended within `limit`; nothing while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
#ifdef _WIN32
      if (WaitForSingleObject(process_, 50) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        process_ = nullptr;
        status_ = static_cast<int>(code);
        return status_;
      }
#else
      int status = 0;
      rusage usage{};
      if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (usage.ru_maxrss > 0) peak_memory_ = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // Linux: KiB
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
#endif
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }

  // Ends it at once if it still runs.
  void kill() {
    if (status_) return;
#ifdef _WIN32
    if (process_ != nullptr) TerminateProcess(process_, 137);
#else
    if (pid_ > 0) ::kill(pid_, SIGKILL);
#endif
    wait_for(std::chrono::seconds(30));
  }

#ifndef _WIN32
  // Sends SIGINT, as Ctrl-C in a terminal does.
  void interrupt() { ::kill(pid_, SIGINT); }
#endif

  ~Process() { kill(); }

  // The largest resident memory the process used, in bytes, once it has ended; 0 before, and on
  // systems that do not say (Windows here).
  uint64_t peak_memory_bytes() const { return peak_memory_; }

 private:
  std::optional<int> status_;
  uint64_t peak_memory_ = 0;
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
};

// Runs the program to its end (at most `limit`); its status and outputs.
struct Run {
  std::optional<int> status;
  std::string out;
  std::string err;
};

inline Run run(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& folder, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Process p;
  const auto out = folder / "run.out";
  const auto err = folder / "run.err";
  Run r;
  if (!p.start(program, args, out, err)) return r;
  r.status = p.wait_for(limit);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

}  // namespace test_launch
