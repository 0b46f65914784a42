// The wallet and network tests' name for the common temporary folder.
#pragma once

#include "tests/common/temp_dir.h"

namespace fenk::testing {

using TempFolder = test_temp::TempDir;

}  // namespace fenk::testing
