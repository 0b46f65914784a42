// The system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fenk::platform {

// Fills `out` with bytes from the system's cryptographic random source.
// Returns false when the source cannot be used; `out` is then zeroed and must not be used as randomness.
[[nodiscard]] bool random_bytes(std::span<uint8_t> out);

}  // namespace fenk::platform
