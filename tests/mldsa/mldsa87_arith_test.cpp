// The field arithmetic, transform, rounding and samplers of ML-DSA-87 against direct readings of
// their definitions in FIPS 204.
#include <gtest/gtest.h>

#include <random>

#include "src/lib/keccak.h"
#include "src/lib/mldsa87_pack.h"
#include "src/lib/mldsa87_poly.h"
#include "src/lib/mldsa87_sample.h"

namespace fenk::mldsa87 {
namespace {

int64_t mod_q(int64_t a) {
  // The remainder takes the sign of the dividend in C++, so a negative one is lifted by q: -1
  // becomes q - 1.
  a %= kQ;
  return a < 0 ? a + kQ : a;
}

int64_t pow_q(int64_t b, int64_t e) {
  int64_t r = 1;
  // Square and multiply: for e = 5, binary 101, the result takes in b and b^4. Both factors stay
  // below q, so a product is below q^2, about 7 * 10^13, and fits in 64 bits.
  for (b = mod_q(b); e > 0; e >>= 1, b = b * b % kQ) {
    if (e & 1) r = r * b % kQ;
  }
  return r;
}

// a mod+- m: the representative in (-m/2, m/2].
int32_t mod_pm(int32_t a, int32_t m) {
  // This expects a >= 0, as both callers pass. With m = 8192, 4096 stays 4096 and 4097 becomes
  // -4095.
  int32_t r = a % m;
  if (r > m / 2) r -= m;
  return r;
}

Poly random_poly(std::mt19937& rng, int32_t bound) {
  Poly p;
  // Values lie in [-bound, bound]. The cast comes before the subtraction so that it is done on
  // signed numbers.
  for (auto& x : p.c) x = static_cast<int32_t>(rng() % (2 * bound + 1)) - bound;
  return p;
}

TEST(MldsaRounding, DecomposeMatchesDefinitionForEveryValue) {
  for (int32_t r = 0; r < kQ; ++r) {
    int32_t r0 = mod_pm(r, 2 * kGamma2);
    int32_t r1 = (r - r0) / (2 * kGamma2);
    // Here r1 would be 16, one past the last of the 16 high parts, so it wraps to 0 and r0 gives
    // up one to make up for it. For r = q - 1, (16, 0) becomes (0, -1).
    if (r - r0 == kQ - 1) {
      r1 = 0;
      r0 -= 1;
    }
    int32_t got0;
    const int32_t got1 = decompose(got0, r);
    // The loop runs over about 8.4 million values; FAIL ends the test at the first mismatch
    // instead of reporting each one.
    if (got1 != r1 || got0 != r0) FAIL() << "r = " << r << ": got (" << got1 << ", " << got0 << ")";
    // UseHint with a hint: one step up when r0 > 0, else one step down, modulo 16.
    const int32_t hinted = r0 > 0 ? (r1 + 1) % 16 : (r1 + 15) % 16;
    if (use_hint(r, 1) != hinted || use_hint(r, 0) != r1) FAIL() << "use_hint differs at r = " << r;
  }
}

TEST(MldsaRounding, Power2RoundMatchesDefinitionForEveryValue) {
  for (int32_t r = 0; r < kQ; ++r) {
    // For r = 4097 the low part is -4095 and the high part (4097 + 4095) >> 13 = 1. At 4096 the
    // low part is still 4096 and the high part 0.
    const int32_t r0 = mod_pm(r, 1 << kD);
    int32_t got0;
    const int32_t got1 = power2round(got0, r);
    if (got0 != r0 || got1 != (r - r0) >> kD) FAIL() << "r = " << r;
  }
}

TEST(MldsaRounding, ExceedsChecksTheInfinityNorm) {
  Poly p{};
  EXPECT_EQ(poly_exceeds(p, 1), 0);
  p.c[17] = -5;
  // Reaching the bound already counts as exceeding it: |-5| fails a bound of 5 and passes 6. The
  // later 6 at index 255 shows that the last coefficient is checked too.
  EXPECT_EQ(poly_exceeds(p, 5), 1);
  EXPECT_EQ(poly_exceeds(p, 6), 0);
  p.c[255] = 6;
  EXPECT_EQ(poly_exceeds(p, 6), 1);
}

TEST(MldsaNtt, IsTheTransformOfTheStandard) {
  // NTT(w)[i] = w(zeta^(2 BitRev8(i) + 1)) with zeta = 1753.
  const uint32_t seed = 1753;
  std::mt19937 rng(seed);
  Poly a = random_poly(rng, kQ - 1);
  // The transform works in place, so the copy leaves the coefficients for the direct evaluation
  // below.
  Poly t = a;
  ntt(t);
  for (int i = 0; i < kN; ++i) {
    int bitrev = 0;
    // The eight bits of i are mirrored: i = 1 gives 128, and so the exponent 257.
    for (int b = 0; b < 8; ++b) bitrev |= ((i >> b) & 1) << (7 - b);
    const int64_t x = pow_q(1753, 2 * bitrev + 1);
    int64_t value = 0;
    // Horner's rule from the highest coefficient down, reduced at each step so the next product
    // fits in 64 bits.
    for (int j = kN - 1; j >= 0; --j) value = mod_q(value * x + a.c[j]);
    ASSERT_EQ(mod_q(t.c[i]), value) << "coefficient " << i << ", seed " << seed;
  }
}

TEST(MldsaNtt, PointwiseProductIsTheNegacyclicProduct) {
  const uint32_t seed = 8380417;
  std::mt19937 rng(seed);
  for (int round = 0; round < 3; ++round) {
    const Poly a = random_poly(rng, kQ - 1);
    const Poly b = random_poly(rng, 1 << 19);
    std::array<int64_t, kN> expected{};
    for (int i = 0; i < kN; ++i) {
      for (int j = 0; j < kN; ++j) {
        const int64_t prod = mod_q(int64_t{a.c[i]} * b.c[j]);
        const int k = i + j;
        // X^256 = -1 in this ring, so terms past the top wrap around with their sign flipped: i =
        // 200 and j = 100 subtract from coefficient 44.
        expected[k % kN] = mod_q(expected[k % kN] + (k < kN ? prod : -prod));
      }
    }
    Poly ta = a, tb = b, prod;
    ntt(ta);
    ntt(tb);
    pointwise_montgomery(prod, ta, tb);
    // The factor that the Montgomery product leaves behind is cancelled by this inverse transform,
    // so the result equals the plain product without a correction.
    inverse_ntt_to_montgomery(prod);
    for (int i = 0; i < kN; ++i) {
      ASSERT_LT(std::abs(prod.c[i]), kQ);
      ASSERT_EQ(mod_q(prod.c[i]), expected[i]) << "coefficient " << i << ", seed " << seed;
    }
  }
}

// SampleInBall as FIPS 204 writes it, with its branches and indexed swaps.
Poly reference_challenge(std::span<const uint8_t, kChallengeBytes> rho) {
  keccak::Shake256 h;
  h.absorb(rho);
  std::array<uint8_t, 8> s;
  // The first eight bytes of the stream are 64 sign bits, of which the loop uses the first tau.
  // The positions come from the bytes after them, so the order of the reads matters.
  h.squeeze(s);
  Poly c{};
  for (int i = kN - kTau; i < kN; ++i) {
    uint8_t j;
    do {
      h.squeeze(std::span(&j, 1));
    } while (j > i);
    // The old value moves to index i, which was still zero, before position j gets its sign. Each
    // round thus adds exactly one non-zero coefficient, also when j equals i.
    c.c[i] = c.c[j];
    const int bit = i + kTau - kN;
    c.c[j] = (s[bit / 8] >> (bit % 8)) & 1 ? -1 : 1;
  }
  return c;
}

TEST(MldsaSample, ChallengeMatchesTheStandardsLoop) {
  for (uint8_t fill : {0x00, 0x5A, 0xFF}) {
    std::array<uint8_t, kChallengeBytes> rho;
    for (size_t i = 0; i < rho.size(); ++i) rho[i] = static_cast<uint8_t>(fill + i);
    Poly c;
    sample_challenge(c, rho);
    EXPECT_EQ(c.c, reference_challenge(rho).c) << "fill " << int{fill};
    int nonzero = 0;
    for (int32_t x : c.c) nonzero += x != 0;
    // A count of tau non-zero coefficients holds for whatever bytes the stream gives.
    EXPECT_EQ(nonzero, kTau);
  }
}

TEST(MldsaSample, BoundedAndMaskRanges) {
  std::array<uint8_t, 64> seed{};
  for (uint16_t nonce : {0, 1, 14, 0xFFFF}) {
    Poly s, y;
    sample_bounded(s, seed, nonce);
    sample_mask(y, seed, nonce);
    for (int i = 0; i < kN; ++i) {
      ASSERT_LE(std::abs(s.c[i]), kEta);
      // The mask's range is lopsided: a coefficient is gamma1 minus a 20-bit number, so gamma1
      // itself occurs but -gamma1 does not.
      ASSERT_GT(y.c[i], -kGamma1);
      ASSERT_LE(y.c[i], kGamma1);
    }
  }
}

TEST(MldsaPack, HintsRoundTripAndRefuseEveryNonCanonicalForm) {
  std::array<Poly, kK> h{};
  // Encoded, the positions are 3, 200, 0, 255, then padding up to omega, then the running counts
  // 2, 2, 3, 3, 3, 3, 3, 4. The cases below each break one rule of this layout, which leaves a set
  // of hints a single valid encoding.
  h[0].c[3] = h[0].c[200] = h[2].c[0] = h[7].c[255] = 1;
  std::array<uint8_t, kHintBytes> enc;
  pack_hints(enc, h);
  std::array<Poly, kK> back;
  ASSERT_TRUE(unpack_hints(back, enc));
  for (int i = 0; i < kK; ++i) EXPECT_EQ(back[i].c, h[i].c) << "polynomial " << i;

  struct Case {
    const char* what;
    void (*mutate)(std::array<uint8_t, kHintBytes>&);
  };
  const Case cases[] = {
      {"positions out of order", [](auto& e) { std::swap(e[0], e[1]); }},
      {"repeated position", [](auto& e) { e[1] = e[0]; }},
      {"count below the previous one", [](auto& e) { e[kOmega + 1] = 1; }},
      {"count above omega", [](auto& e) { e[kOmega + kK - 1] = kOmega + 1; }},
      {"non-zero padding", [](auto& e) { e[kOmega - 1] = 9; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from hiding the effect of the next.
    auto bad = enc;
    c.mutate(bad);
    EXPECT_FALSE(unpack_hints(back, bad)) << c.what;
  }
}

}  // namespace
}  // namespace fenk::mldsa87
