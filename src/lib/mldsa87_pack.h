// Byte encodings of ML-DSA-87 polynomials (FIPS 204 SimpleBitPack, BitPack and HintBitPack, with
// their inverses). Internal to the signer. The packers of secret polynomials run in time independent
// of the coefficients.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/lib/mldsa87_poly.h"

namespace fenk::mldsa87 {

inline constexpr size_t kT1Bytes = 320;  // 10 bits per coefficient
inline constexpr size_t kEtaBytes = 96;  // 3 bits
inline constexpr size_t kT0Bytes = 416;  // 13 bits
inline constexpr size_t kZBytes = 640;   // 20 bits
inline constexpr size_t kW1Bytes = 128;  // 4 bits
inline constexpr size_t kHintBytes = kOmega + kK;

// t1, coefficients in [0, 2^10).
void pack_t1(std::span<uint8_t, kT1Bytes> out, const Poly& p);
void unpack_t1(Poly& p, std::span<const uint8_t, kT1Bytes> in);
// s1 and s2, coefficients in [-2, 2]. Unpacking any 3-bit field gives a value in [-5, 2].
void pack_eta(std::span<uint8_t, kEtaBytes> out, const Poly& p);
void unpack_eta(Poly& p, std::span<const uint8_t, kEtaBytes> in);
// t0, coefficients in (-2^12, 2^12].
void pack_t0(std::span<uint8_t, kT0Bytes> out, const Poly& p);
void unpack_t0(Poly& p, std::span<const uint8_t, kT0Bytes> in);
// z, coefficients in (-gamma1, gamma1]; every 20-bit field unpacks to that range.
void pack_z(std::span<uint8_t, kZBytes> out, const Poly& p);
void unpack_z(Poly& p, std::span<const uint8_t, kZBytes> in);
// w1, coefficients in [0, 16).
void pack_w1(std::span<uint8_t, kW1Bytes> out, const Poly& p);

// The hint vector h (coefficients 0 or 1, at most omega ones in all). Requires: at most omega ones.
void pack_hints(std::span<uint8_t, kHintBytes> out, const std::array<Poly, kK>& h);
// HintBitUnpack: false when `in` is not the encoding of any hint vector (positions out of order,
// counts decreasing or above omega, non-zero padding).
[[nodiscard]] bool unpack_hints(std::array<Poly, kK>& h, std::span<const uint8_t, kHintBytes> in);

}  // namespace fenk::mldsa87
