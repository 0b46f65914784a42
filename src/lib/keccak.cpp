/*
 * Implements the Keccak permutation on 25 lanes of 64 bits and the SHAKE sponge on top of it.
 * Input is XORed into the first Rate bytes of the state, which is permuted each time that part
 * fills up; the first squeeze pads the input, and output is then read from the same bytes. Both
 * phases share pos_ as the offset in the current block, and squeezing_ tells them apart. Absorbing
 * after a squeeze is fatal until reset() starts a new message.
 */
#include "src/lib/keccak.h"

#include <sodium.h>

#include <algorithm>
#include <bit>

#include "src/result.h"

namespace fenk::keccak {
namespace {

// Bit t of the round-constant LFSR x^8 + x^6 + x^5 + x^4 + 1.
constexpr bool lfsr_bit(unsigned t) {
  // r holds x^t reduced by the polynomial, whose bits are 0x171, and the answer is its lowest bit.
  // The sequence repeats after 255 steps. For t = 8, r reaches 0x100 and is reduced to 0x71, so
  // the bit is 1; for t = 1 to 7 it is 0.
  unsigned r = 1;
  for (unsigned i = 0; i < t % 255; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;
  }
  return r & 1;
}

constexpr std::array<uint64_t, 24> make_round_constants() {
  std::array<uint64_t, 24> rc{};
  for (unsigned round = 0; round < 24; ++round) {
    for (unsigned j = 0; j < 7; ++j) {
      // Only bits 0, 1, 3, 7, 15, 31 and 63 (2^j - 1) can be set. Round 1 uses t = 7 to 13, of
      // which 8, 10 and 11 give 1, so j = 1, 3 and 4 set bits 1, 7 and 15: 0x8082.
      if (lfsr_bit(j + 7 * round)) rc[round] |= uint64_t{1} << ((1u << j) - 1);
    }
  }
  return rc;
}

constexpr std::array<uint64_t, 24> kRoundConstants = make_round_constants();
// Checks the generator at compile time at both ends of the table.
static_assert(kRoundConstants[0] == 1 && kRoundConstants[23] == 0x8000000080008008);

// Shifting bytes in from the last to the first puts p[0] in the low bits whatever the host's byte
// order, and p needs no alignment. Bytes 01 02 followed by zeros give 0x0201.
uint64_t load64_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store64_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Runs all 24 rounds in place. Lane (X, Y) is s[X + 5Y], and the load and the final store must use
// the same order.
void permute(State& s) {
  // The lanes live in locals so the compiler can keep most of a round in registers; aXY is lane (X, Y).
  uint64_t a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
  uint64_t a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9];
  uint64_t a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14];
  uint64_t a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19];
  uint64_t a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];
  for (uint64_t rc : kRoundConstants) {
    // theta: each lane absorbs the parity of two neighbouring columns.
    const uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    // dX combines the parity of column X - 1 with that of column X + 1 rotated by one, indices
    // modulo 5; hence d0 takes c4 and c1.
    const uint64_t d0 = c4 ^ std::rotl(c1, 1);
    const uint64_t d1 = c0 ^ std::rotl(c2, 1);
    const uint64_t d2 = c1 ^ std::rotl(c3, 1);
    const uint64_t d3 = c2 ^ std::rotl(c4, 1);
    const uint64_t d4 = c3 ^ std::rotl(c0, 1);
    // rho and pi rotate lane (x, y) by its offset and move it to (y, 2x + 3y); bXY is the moved
    // lane (X, Y). Chi then mixes each row into eXY (iota on e00). Building one output row at a
    // time keeps few moved lanes alive at once.
    const uint64_t b00 = a00 ^ d0;
    // Example of the move: lane (1, 1) goes to (1, 2 + 3 = 5 mod 5 = 0), so a11 rotated by 44
    // becomes b10.
    const uint64_t b10 = std::rotl(a11 ^ d1, 44);
    const uint64_t b20 = std::rotl(a22 ^ d2, 43);
    const uint64_t b30 = std::rotl(a33 ^ d3, 21);
    const uint64_t b40 = std::rotl(a44 ^ d4, 14);
    // The round constant enters only this lane; without it every round would be the same function.
    const uint64_t e00 = b00 ^ (~b10 & b20) ^ rc;
    const uint64_t e10 = b10 ^ (~b20 & b30);
    const uint64_t e20 = b20 ^ (~b30 & b40);
    const uint64_t e30 = b30 ^ (~b40 & b00);
    const uint64_t e40 = b40 ^ (~b00 & b10);
    const uint64_t b01 = std::rotl(a30 ^ d3, 28);
    const uint64_t b11 = std::rotl(a41 ^ d4, 20);
    const uint64_t b21 = std::rotl(a02 ^ d0, 3);
    const uint64_t b31 = std::rotl(a13 ^ d1, 45);
    const uint64_t b41 = std::rotl(a24 ^ d2, 61);
    const uint64_t e01 = b01 ^ (~b11 & b21);
    const uint64_t e11 = b11 ^ (~b21 & b31);
    const uint64_t e21 = b21 ^ (~b31 & b41);
    const uint64_t e31 = b31 ^ (~b41 & b01);
    const uint64_t e41 = b41 ^ (~b01 & b11);
    const uint64_t b02 = std::rotl(a10 ^ d1, 1);
    const uint64_t b12 = std::rotl(a21 ^ d2, 6);
    const uint64_t b22 = std::rotl(a32 ^ d3, 25);
    const uint64_t b32 = std::rotl(a43 ^ d4, 8);
    const uint64_t b42 = std::rotl(a04 ^ d0, 18);
    const uint64_t e02 = b02 ^ (~b12 & b22);
    const uint64_t e12 = b12 ^ (~b22 & b32);
    const uint64_t e22 = b22 ^ (~b32 & b42);
    const uint64_t e32 = b32 ^ (~b42 & b02);
    const uint64_t e42 = b42 ^ (~b02 & b12);
    const uint64_t b03 = std::rotl(a40 ^ d4, 27);
    const uint64_t b13 = std::rotl(a01 ^ d0, 36);
    const uint64_t b23 = std::rotl(a12 ^ d1, 10);
    const uint64_t b33 = std::rotl(a23 ^ d2, 15);
    const uint64_t b43 = std::rotl(a34 ^ d3, 56);
    const uint64_t e03 = b03 ^ (~b13 & b23);
    const uint64_t e13 = b13 ^ (~b23 & b33);
    const uint64_t e23 = b23 ^ (~b33 & b43);
    const uint64_t e33 = b33 ^ (~b43 & b03);
    const uint64_t e43 = b43 ^ (~b03 & b13);
    const uint64_t b04 = std::rotl(a20 ^ d2, 62);
    const uint64_t b14 = std::rotl(a31 ^ d3, 55);
    const uint64_t b24 = std::rotl(a42 ^ d4, 39);
    const uint64_t b34 = std::rotl(a03 ^ d0, 41);
    const uint64_t b44 = std::rotl(a14 ^ d1, 2);
    const uint64_t e04 = b04 ^ (~b14 & b24);
    const uint64_t e14 = b14 ^ (~b24 & b34);
    const uint64_t e24 = b24 ^ (~b34 & b44);
    const uint64_t e34 = b34 ^ (~b44 & b04);
    const uint64_t e44 = b44 ^ (~b04 & b14);
    // clang-format off
    a00 = e00; a10 = e10; a20 = e20; a30 = e30; a40 = e40;
    // The old lanes are replaced only now, because each of the five output rows reads lanes from
    // all five input rows.
    a01 = e01; a11 = e11; a21 = e21; a31 = e31; a41 = e41;
    a02 = e02; a12 = e12; a22 = e22; a32 = e32; a42 = e42;
    a03 = e03; a13 = e13; a23 = e23; a33 = e33; a43 = e43;
    a04 = e04; a14 = e14; a24 = e24; a34 = e34; a44 = e44;
    // clang-format on
  }
  s = {a00, a10, a20, a30, a40, a01, a11, a21, a31, a41, a02, a12, a22,
       a32, a42, a03, a13, a23, a33, a43, a04, a14, a24, a34, a44};
}

template <size_t Rate>
Shake<Rate>::~Shake() {
  // Unlike a plain memset on a dying object, sodium_memzero is not optimised away.
  sodium_memzero(state_.data(), sizeof state_);
}

template <size_t Rate>
void Shake<Rate>::reset() {
  sodium_memzero(state_.data(), sizeof state_);
  pos_ = 0;
  squeezing_ = false;
}

// XORs data into the state from byte `offset`, lowest byte of a lane first. The caller keeps
// offset + data.size() within Rate. With offset 5 and 20 bytes, three single bytes reach offset 8,
// two whole lanes reach 24, and one byte is left for the last loop.
template <size_t Rate>
void Shake<Rate>::xor_bytes(size_t offset, std::span<const uint8_t> data) {
  size_t i = 0;
  // Whole lanes at a time where the input is lane-aligned with the state.
  for (; offset % 8 != 0 && i < data.size(); ++i, ++offset)
    state_[offset / 8] ^= uint64_t{data[i]} << (8 * (offset % 8));
  for (; i + 8 <= data.size(); i += 8, offset += 8) state_[offset / 8] ^= load64_le(data.data() + i);
  for (; i < data.size(); ++i, ++offset) state_[offset / 8] ^= uint64_t{data[i]} << (8 * (offset % 8));
}

// The mirror of xor_bytes, with the same split into single bytes and whole lanes; the state is
// left as it was.
template <size_t Rate>
void Shake<Rate>::read_bytes(size_t offset, std::span<uint8_t> out) const {
  size_t i = 0;
  for (; offset % 8 != 0 && i < out.size(); ++i, ++offset)
    out[i] = static_cast<uint8_t>(state_[offset / 8] >> (8 * (offset % 8)));
  for (; i + 8 <= out.size(); i += 8, offset += 8) store64_le(out.data() + i, state_[offset / 8]);
  for (; i < out.size(); ++i, ++offset) out[i] = static_cast<uint8_t>(state_[offset / 8] >> (8 * (offset % 8)));
}

// Input may arrive in pieces of any size with the same result as in one call. At Rate 168, 200
// bytes fill one block, trigger a permutation and leave pos_ at 32.
template <size_t Rate>
void Shake<Rate>::absorb(std::span<const uint8_t> data) {
  if (squeezing_) fatal("keccak: absorb after squeeze");
  while (!data.empty()) {
    const size_t n = std::min(Rate - pos_, data.size());
    xor_bytes(pos_, data.first(n));
    data = data.subspan(n);
    pos_ += n;
    // Permuting at once keeps pos_ below Rate between calls, which finish_input relies on to have
    // room for its padding byte.
    if (pos_ == Rate) {
      permute(state_);
      pos_ = 0;
    }
  }
}

template <size_t Rate>
void Shake<Rate>::finish_input() {
  // SHAKE's domain bits 1111 followed by the first bit of pad10*1; the last bit of the block closes it.
  state_[pos_ / 8] ^= uint64_t{0x1F} << (8 * (pos_ % 8));
  // When pos_ is Rate - 1, both padding values fall on the same byte and combine to 0x9F, so no
  // extra block is needed.
  state_[(Rate - 1) / 8] ^= uint64_t{0x80} << (8 * ((Rate - 1) % 8));
  permute(state_);
  pos_ = 0;
  squeezing_ = true;
}

// Successive calls continue one output stream, so two squeezes of 16 bytes equal one of 32. The
// first call closes the input even when `out` is empty.
template <size_t Rate>
void Shake<Rate>::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) finish_input();
  while (!out.empty()) {
    // The next block is produced only when more bytes are wanted, so reading exactly Rate bytes
    // costs no further permutation.
    if (pos_ == Rate) {
      permute(state_);
      pos_ = 0;
    }
    const size_t n = std::min(Rate - pos_, out.size());
    read_bytes(pos_, out.first(n));
    out = out.subspan(n);
    pos_ += n;
  }
}

// The member templates are defined in this source file, so a rate must be instantiated here for
// other sources to link against it.
template class Shake<168>;
template class Shake<136>;

// All input is absorbed before the first output byte is written, so `out` may overlap `in`.
void shake128(std::span<uint8_t> out, std::span<const uint8_t> in) {
  Shake128 h;
  h.absorb(in);
  h.squeeze(out);
}

void shake256(std::span<uint8_t> out, std::span<const uint8_t> in) {
  Shake256 h;
  h.absorb(in);
  h.squeeze(out);
}

}  // namespace fenk::keccak
