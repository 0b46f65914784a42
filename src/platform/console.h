// Text for the user on standard output and standard error: every line the program prints goes here.
#pragma once

#include <string_view>

namespace fenk::platform {

enum class Stream { Output, Error };

// Writes the UTF-8 `text` whole to the stream; writers on other threads wait, so lines never mix. A
// Windows console gets it as UTF-16 through the console's wide call, so it shows as typed whatever the
// console's code page; files, pipes and POSIX terminals get the bytes unchanged. A failed write is
// dropped: there is nowhere left to report it.
void write_text(Stream stream, std::string_view text);

}  // namespace fenk::platform
