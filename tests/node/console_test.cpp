// The one path for the program's text: a file or pipe gets the UTF-8 bytes unchanged (no code page, no
// carriage returns). The console side is shown by the whole-program test on a pseudo-terminal.
#include "src/platform/console.h"

#include <gtest/gtest.h>

#include <string>

namespace fenk {
namespace {

using platform::Stream;

const std::string kText = "data folder: C:\\Users\\J\xC3\xBCrgen\\AppData\\Roaming\\Fenk\n"
                          "  \"label\": \"n\xC3\xB6te \xE2\x82\xAC \xF0\x9F\x98\x80\"\n"
                          "no line end";

TEST(Console, FilesGetTheBytesUnchanged) {
  ::testing::internal::CaptureStdout();
  platform::write_text(Stream::Output, kText);
  platform::write_text(Stream::Output, "");
  const std::string out = ::testing::internal::GetCapturedStdout();

  ::testing::internal::CaptureStderr();
  platform::write_text(Stream::Error, kText);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(out, kText);
  EXPECT_EQ(err, kText);
}

}  // namespace
}  // namespace fenk
