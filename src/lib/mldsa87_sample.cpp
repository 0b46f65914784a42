#include "src/lib/mldsa87_sample.h"

#include <sodium.h>

#include <array>

#include "src/lib/keccak.h"

namespace fenk::mldsa87 {
namespace {

// All bits set when a == b, else 0; for 0 <= a, b < 2^30, without a comparison the compiler could branch on.
int32_t equal_mask(int32_t a, int32_t b) {
  return ((a ^ b) - 1) >> 31;
}

// Appends to out, from j on, the coefficients that the 3-byte candidates of `bytes` give (23 bits,
// taken when below q) until 256 are there; returns the new count.
int take_uniform(Poly& out, int j, std::span<const uint8_t> bytes) {
  for (size_t pos = 0; j < kN && pos + 3 <= bytes.size(); pos += 3) {
    const int32_t z = bytes[pos] | (bytes[pos + 1] << 8) | ((bytes[pos + 2] & 0x7F) << 16);
    out.c[j] = z;
    j += z < kQ;
  }
  return j;
}

}  // namespace

void sample_matrix_entry(Poly& out, std::span<const uint8_t, 32> rho, uint8_t row, uint8_t column) {
  keccak::Shake128 xof;
  xof.absorb(rho);
  const std::array<uint8_t, 2> index{column, row};
  xof.absorb(index);
  // Five blocks give 280 candidates, enough for 256 coefficients nearly always.
  std::array<uint8_t, 5 * keccak::Shake128::kRate> buf;
  xof.squeeze(buf);
  int j = take_uniform(out, 0, buf);
  while (j < kN) {
    const auto block = std::span(buf).first<keccak::Shake128::kRate>();
    xof.squeeze(block);
    j = take_uniform(out, j, block);
  }
}

void sample_bounded(Poly& out, std::span<const uint8_t, 64> seed, uint16_t nonce) {
  keccak::Shake256 xof;
  xof.absorb(seed);
  const std::array<uint8_t, 2> n{static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
  xof.absorb(n);
  std::array<uint8_t, keccak::Shake256::kRate> block;
  std::array<int32_t, kN + 2 * keccak::Shake256::kRate> kept;  // room for every nibble of one more block
  int j = 0;
  while (j < kN) {
    xof.squeeze(block);
    for (uint8_t byte : block) {
      for (int32_t nibble : {byte & 15, byte >> 4}) {
        // Nibble b < 15 gives 2 - (b mod 5); b / 5 is (b * 205) >> 10 for b < 16.
        const int32_t accept = ((nibble - 15) >> 31) & 1;
        kept[j] = 2 - (nibble - 5 * ((nibble * 205) >> 10));
        j += accept;
      }
    }
  }
  for (int i = 0; i < kN; ++i) out.c[i] = kept[i];
  sodium_memzero(block.data(), block.size());
  sodium_memzero(kept.data(), sizeof kept);
}

void sample_mask(Poly& out, std::span<const uint8_t, 64> seed, uint16_t nonce) {
  keccak::Shake256 xof;
  xof.absorb(seed);
  const std::array<uint8_t, 2> n{static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
  xof.absorb(n);
  std::array<uint8_t, kN * 20 / 8> buf;
  xof.squeeze(buf);
  for (int i = 0; i < kN / 2; ++i) {
    const uint8_t* b = &buf[5 * i];
    const int32_t v0 = b[0] | (b[1] << 8) | ((b[2] & 15) << 16);
    const int32_t v1 = (b[2] >> 4) | (b[3] << 4) | (b[4] << 12);
    out.c[2 * i] = kGamma1 - v0;
    out.c[2 * i + 1] = kGamma1 - v1;
  }
  sodium_memzero(buf.data(), buf.size());
}

void sample_challenge(Poly& out, std::span<const uint8_t, kChallengeBytes> commitment_hash) {
  keccak::Shake256 xof;
  xof.absorb(commitment_hash);
  std::array<uint8_t, keccak::Shake256::kRate> block;
  xof.squeeze(block);
  uint64_t signs = 0;
  for (int i = 7; i >= 0; --i) signs = (signs << 8) | block[i];
  size_t pos = 8;
  out.c.fill(0);
  int32_t i = kN - kTau;
  while (i < kN) {
    if (pos == block.size()) {
      xof.squeeze(block);
      pos = 0;
    }
    const int32_t j = block[pos++];
    // A byte j <= i is taken: c[i] = c[j], then c[j] = +-1 by the next sign bit. Positions from i
    // on are still 0, so one masked pass over 0..i-1 does both steps without an address that
    // depends on j.
    const int32_t take = ~((i - j) >> 31);
    const int32_t sign = 1 - 2 * static_cast<int32_t>(signs & 1);
    int32_t cj = 0;
    for (int32_t k = 0; k < i; ++k) {
      const int32_t at_j = equal_mask(k, j) & take;
      cj |= out.c[k] & at_j;
      out.c[k] = (out.c[k] & ~at_j) | (sign & at_j);
    }
    out.c[i] = take & (cj | (sign & equal_mask(i, j)));
    signs >>= (take & 1);
    i += take & 1;
  }
  sodium_memzero(block.data(), block.size());
}

}  // namespace fenk::mldsa87
