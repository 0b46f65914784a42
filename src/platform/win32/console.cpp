#include "src/platform/console.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "src/lib/utf8.h"

namespace fenk::platform {
namespace {

std::mutex write_mutex;

// Older consoles refuse one large write; pieces of this many UTF-16 units always pass.
constexpr size_t kConsolePiece = 8192;

// The handle behind the C runtime's descriptor, which follows a redirection made inside the process.
HANDLE handle_of(Stream stream) {
  const intptr_t h = _get_osfhandle(stream == Stream::Output ? 1 : 2);
  return h == -1 || h == -2 ? nullptr : reinterpret_cast<HANDLE>(h);
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && GetConsoleMode(h, &mode) != 0;
}

void write_wide(HANDLE h, std::string_view text) {
  const std::u16string units = utf8::to_utf16(text);
  const std::wstring wide(units.begin(), units.end());
  size_t at = 0;
  while (at < wide.size()) {
    size_t n = std::min(kConsolePiece, wide.size() - at);
    // A surrogate pair stays in one piece.
    if (at + n < wide.size() && wide[at + n - 1] >= 0xD800 && wide[at + n - 1] <= 0xDBFF) --n;
    DWORD written = 0;
    if (!WriteConsoleW(h, wide.data() + at, static_cast<DWORD>(n), &written, nullptr) || written == 0) return;
    at += written;
  }
}

void write_bytes(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    const DWORD n = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, text.data(), n, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

void write_text(Stream stream, std::string_view text) {
  std::lock_guard lock(write_mutex);
  const HANDLE h = handle_of(stream);
  if (h == nullptr) return;
  if (is_console(h)) {
    write_wide(h, text);
  } else {
    write_bytes(h, text);
  }
}

}  // namespace fenk::platform
