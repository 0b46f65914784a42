/*
 * Converts polynomials to and from the byte strings used in keys, signatures and the commitment
 * hash input. Two templates stream fixed-width fields through a 64-bit accumulator, and each
 * fixed-width packer or unpacker supplies only a width and a map between coefficient and field.
 * Signed ranges use offset minus value, which is its own inverse. Hints are instead stored as
 * positions plus running counts, and only their decoder can refuse its input.
 */
#include "src/lib/mldsa87_pack.h"

namespace fenk::mldsa87 {
namespace {

// Writes the 256 values field(c[i]) as `Bits`-bit integers, least significant bit first.
template <int Bits, class Field>
void pack_fields(std::span<uint8_t, kN * Bits / 8> out, const Poly& p, Field field) {
  uint64_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int32_t c : p.c) {
    // The field must lie in [0, 2^Bits), or its excess bits would corrupt later fields. At most 7
    // bits wait here, and 256 fields end on a byte boundary, so no final flush is needed.
    acc |= uint64_t{static_cast<uint32_t>(field(c))} << bits;
    for (bits += Bits; bits >= 8; bits -= 8, acc >>= 8) out[o++] = static_cast<uint8_t>(acc);
  }
}

// Reads 256 `Bits`-bit integers v, least significant bit first, and sets c[i] = coefficient(v).
template <int Bits, class Coefficient>
void unpack_fields(Poly& p, std::span<const uint8_t, kN * Bits / 8> in, Coefficient coefficient) {
  uint64_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int32_t& c : p.c) {
    // Loads bytes only on demand: 10-bit fields take 2, 1, 1 and 1 bytes, then repeat.
    for (; bits < Bits; bits += 8) acc |= uint64_t{in[o++]} << bits;
    c = coefficient(static_cast<int32_t>(acc & ((uint64_t{1} << Bits) - 1)));
    acc >>= Bits;
    bits -= Bits;
  }
}

// 4096, which maps (-4096, 4096] onto [0, 8191], exactly 13 bits.
constexpr int32_t kT0Offset = 1 << (kD - 1);

}  // namespace

void pack_t1(std::span<uint8_t, kT1Bytes> out, const Poly& p) {
  pack_fields<10>(out, p, [](int32_t c) { return c; });
}
void unpack_t1(Poly& p, std::span<const uint8_t, kT1Bytes> in) {
  unpack_fields<10>(p, in, [](int32_t v) { return v; });
}

void pack_eta(std::span<uint8_t, kEtaBytes> out, const Poly& p) {
  pack_fields<3>(out, p, [](int32_t c) { return kEta - c; });
}
void unpack_eta(Poly& p, std::span<const uint8_t, kEtaBytes> in) {
  unpack_fields<3>(p, in, [](int32_t v) { return kEta - v; });
}

void pack_t0(std::span<uint8_t, kT0Bytes> out, const Poly& p) {
  pack_fields<13>(out, p, [](int32_t c) { return kT0Offset - c; });
}
void unpack_t0(Poly& p, std::span<const uint8_t, kT0Bytes> in) {
  unpack_fields<13>(p, in, [](int32_t v) { return kT0Offset - v; });
}

void pack_z(std::span<uint8_t, kZBytes> out, const Poly& p) {
  pack_fields<20>(out, p, [](int32_t c) { return kGamma1 - c; });
}
void unpack_z(Poly& p, std::span<const uint8_t, kZBytes> in) {
  unpack_fields<20>(p, in, [](int32_t v) { return kGamma1 - v; });
}

void pack_w1(std::span<uint8_t, kW1Bytes> out, const Poly& p) {
  pack_fields<4>(out, p, [](int32_t c) { return c; });
}

void pack_hints(std::span<uint8_t, kHintBytes> out, const std::array<Poly, kK>& h) {
  for (auto& b : out) b = 0;
  size_t index = 0;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      if (h[i].c[j] != 0) out[index++] = static_cast<uint8_t>(j);
    }
    // Counts are cumulative: positions 3 and 9 in polynomial 0 and none in polynomial 1 store
    // counts 2, 2.
    out[kOmega + i] = static_cast<uint8_t>(index);
  }
}

bool unpack_hints(std::array<Poly, kK>& h, std::span<const uint8_t, kHintBytes> in) {
  for (auto& p : h) p.c.fill(0);
  size_t index = 0;
  for (int i = 0; i < kK; ++i) {
    const size_t end = in[kOmega + i];
    // Checked before the loop so that position reads stay out of the count bytes. After a false
    // return, h may be partly filled.
    if (end < index || end > kOmega) return false;
    const size_t first = index;
    for (; index < end; ++index) {
      // Positions within one polynomial must rise strictly, so each hint has exactly one encoding.
      if (index > first && in[index - 1] >= in[index]) return false;
      h[i].c[in[index]] = 1;
    }
  }
  for (; index < kOmega; ++index) {
    if (in[index] != 0) return false;
  }
  return true;
}

}  // namespace fenk::mldsa87
