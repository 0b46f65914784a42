/*
 * Gives the program its environment variables, its arguments as UTF-8, untranslated output streams
 * and console interrupts, using Win32 calls. For interrupts, block_interrupts must succeed first:
 * it creates a semaphore and an event and registers console_handler. The handler then releases the
 * semaphore to wake wait_interrupt, and interrupts_done sets the event that lets a handler held on
 * a closing console return.
 */
#include "src/platform/environment.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include "src/platform/win32/system_text.h"

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>

namespace fenk::platform {
namespace {

HANDLE interrupt_semaphore = nullptr;  // released once per console event
HANDLE shutdown_over = nullptr;        // set by interrupts_done

// Leaves a little of the system's five seconds for the process to end.
constexpr DWORD kCloseGraceMs = 4500;

// The system runs this on a thread of its own. The semaphore counts, so an event that comes before
// wait_interrupt is called is not lost.
BOOL WINAPI console_handler(DWORD event) {
  ReleaseSemaphore(interrupt_semaphore, 1, nullptr);
  // On these the system ends the process as soon as the handler returns.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    WaitForSingleObject(shutdown_over, kCloseGraceMs);
  // TRUE keeps the default handler from running, which would end the process on Ctrl+C.
  return TRUE;
}

std::string error_text(DWORD code) { return detail::system_text(code); }

}  // namespace

std::optional<std::filesystem::path> env_var(std::string_view name) {
  const std::wstring key(name.begin(), name.end());  // ASCII names widen byte by byte
  const DWORD needed = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::filesystem::path();
  }
  std::wstring value(needed, L'\0');
  const DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), needed);
  // The first call counts the terminating null and a successful second one does not: "abc" gives
  // 4, then 3. A result of 4 or more means the value has grown.
  if (n >= needed) return std::nullopt;  // changed meanwhile; treated as unset
  value.resize(n);
  return std::filesystem::path(value);
}

// Ignores main's arguments and splits the wide command line instead, so that characters outside
// the ANSI code page survive. The program's name is skipped.
std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return out;
  for (int i = 1; i < count; ++i) {
    const int length = static_cast<int>(wcslen(words[i]));
    std::string text;
    if (length > 0) {
      const int size = WideCharToMultiByte(CP_UTF8, 0, words[i], length, nullptr, 0, nullptr, nullptr);
      if (size > 0) {
        text.resize(static_cast<size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, words[i], length, text.data(), size, nullptr, nullptr);
      }
    }
    // An empty argument is still added, so later ones keep their positions.
    out.push_back(std::move(text));
  }
  LocalFree(words);
  return out;
}

void binary_output() {
  // Text mode would turn each "\n" written into "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool block_interrupts(std::string& why) {
  if (interrupt_semaphore == nullptr) interrupt_semaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  if (shutdown_over == nullptr) shutdown_over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Both objects must exist before the handler is registered, because it uses them unchecked.
  if (interrupt_semaphore == nullptr || shutdown_over == nullptr || !SetConsoleCtrlHandler(console_handler, TRUE)) {
    why = error_text(GetLastError());
    return false;
  }
  return true;
}

void unblock_interrupts() { SetConsoleCtrlHandler(console_handler, FALSE); }

bool wait_interrupt() {
  return interrupt_semaphore != nullptr && WaitForSingleObject(interrupt_semaphore, INFINITE) == WAIT_OBJECT_0;
}

// The event is manual-reset and stays set, so a close event arriving later does not wait.
void interrupts_done() {
  if (shutdown_over != nullptr) SetEvent(shutdown_over);
}

}  // namespace fenk::platform
