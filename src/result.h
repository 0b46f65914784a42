// The node uses the engine's Result and fatal under its own namespace.
#pragma once

#include "tolv/src/fatal.h"
#include "tolv/src/result.h"

namespace fenk {
using tolv::Err;
using tolv::err;
using tolv::fatal;
using tolv::Result;
}  // namespace fenk
