// The samplers of ML-DSA-87 (FIPS 204): matrix entries, secret vectors, masks and the challenge.
// Internal to the signer.
#pragma once

#include <cstdint>
#include <span>

#include "src/lib/mldsa87_poly.h"

namespace fenk::mldsa87 {

// RejNTTPoly(rho || column || row): the entry A[row][column] of the matrix, already in NTT form,
// coefficients in [0, q). Uses public data only.
void sample_matrix_entry(Poly& out, std::span<const uint8_t, 32> rho, uint8_t row, uint8_t column);

// RejBoundedPoly(seed || nonce) for eta = 2: coefficients in [-2, 2]. Secret: the coefficients are
// made without branches; only the positions of rejected nibbles, which say nothing of the kept
// ones, shape the memory writes and the number of blocks squeezed.
void sample_bounded(Poly& out, std::span<const uint8_t, 64> seed, uint16_t nonce);

// ExpandMask's polynomial for counter `nonce` (kappa + r): coefficients in (-gamma1, gamma1].
void sample_mask(Poly& out, std::span<const uint8_t, 64> seed, uint16_t nonce);

// SampleInBall(c~): tau coefficients +-1, the rest 0. Runs without branch or index on the bytes of
// the hash except for the count of rejected bytes, since signing calls it on unpublished hashes.
void sample_challenge(Poly& out, std::span<const uint8_t, kChallengeBytes> commitment_hash);

}  // namespace fenk::mldsa87
