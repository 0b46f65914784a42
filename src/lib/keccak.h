// Keccak-f[1600] and the extendable-output functions SHAKE128 and SHAKE256 (FIPS 202).
//
// A sponge absorbs any number of byte strings, then squeezes any number of output strings; the
// output does not depend on how input or output is split into calls. Sponges wipe their state when
// destroyed or reset, since ML-DSA feeds them secret seeds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace fenk::keccak {

using State = std::array<uint64_t, 25>;  // lane (x, y) at index x + 5y

// Applies the 24 rounds of Keccak-f[1600] to `state` in place.
void permute(State& state);

// A SHAKE sponge with `Rate` bytes absorbed or squeezed per permutation (168: SHAKE128, 136: SHAKE256).
template <size_t Rate>
class Shake {
 public:
  static constexpr size_t kRate = Rate;

  Shake() = default;
  Shake(const Shake&) = default;
  Shake& operator=(const Shake&) = default;
  ~Shake();

  // Appends `data` to the input. Requires: nothing has been squeezed since construction or reset.
  void absorb(std::span<const uint8_t> data);
  // Writes the next `out.size()` output bytes; the first call ends the input.
  void squeeze(std::span<uint8_t> out);
  // Wipes the state and starts a new, empty input.
  void reset();

 private:
  void finish_input();
  void xor_bytes(size_t offset, std::span<const uint8_t> data);
  void read_bytes(size_t offset, std::span<uint8_t> out) const;

  State state_{};
  size_t pos_ = 0;  // bytes of the current block absorbed or squeezed
  bool squeezing_ = false;
};

extern template class Shake<168>;
extern template class Shake<136>;

using Shake128 = Shake<168>;
using Shake256 = Shake<136>;

// Writes SHAKE128 or SHAKE256 of `in` to `out` (any output length).
void shake128(std::span<uint8_t> out, std::span<const uint8_t> in);
void shake256(std::span<uint8_t> out, std::span<const uint8_t> in);

}  // namespace fenk::keccak
