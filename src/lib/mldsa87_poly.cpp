#include "src/lib/mldsa87_poly.h"

namespace fenk::mldsa87 {
namespace {

constexpr int64_t pow_mod(int64_t base, int64_t exp) {
  int64_t result = 1;
  base %= kQ;
  for (; exp > 0; exp >>= 1) {
    if (exp & 1) result = result * base % kQ;
    base = base * base % kQ;
  }
  return result;
}

constexpr uint32_t mod_q(int64_t a) {
  a %= kQ;
  return static_cast<uint32_t>(a < 0 ? a + kQ : a);
}

constexpr int64_t kMont = (int64_t{1} << 32) % kQ;  // R mod q

constexpr unsigned bit_reverse8(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1) << (7 - i);
  return r;
}

// sign * zeta^BitRev8(k) * R mod q for zeta = 1753, the 512th root of unity FIPS 204 fixes.
constexpr std::array<uint32_t, kN> make_zetas(int sign) {
  std::array<uint32_t, kN> z{};
  for (unsigned k = 0; k < kN; ++k) z[k] = mod_q(sign * pow_mod(1753, bit_reverse8(k)) * kMont);
  return z;
}

constexpr std::array<uint32_t, kN> kZetas = make_zetas(1);
constexpr std::array<uint32_t, kN> kMinusZetas = make_zetas(-1);
// kMinusZetas[255 - i] at i: the order in which the inverse transform's first layer takes them.
constexpr std::array<uint32_t, kN / 2> kMinusZetasReversed = [] {
  std::array<uint32_t, kN / 2> z{};
  for (int i = 0; i < kN / 2; ++i) z[i] = kMinusZetas[kN - 1 - i];
  return z;
}();
static_assert(pow_mod(1753, 256) == kQ - 1, "1753 is a primitive 512th root of unity");

// R^2 / 256 mod q: the inverse transform's final factor, which also turns R^-1 into R.
constexpr uint32_t kInverseScale = mod_q(kMont * kMont % kQ * pow_mod(256, kQ - 2));

uint32_t* unsigned_view(Poly& p) {
  return reinterpret_cast<uint32_t*>(p.c.data());
}
const uint32_t* unsigned_view(const Poly& p) {
  return reinterpret_cast<const uint32_t*>(p.c.data());
}

// floor(x / (2 gamma2)) for 0 <= x < 2^24 as a multiply and shift, so no division instruction
// (whose timing may depend on its operands) sees secret values.
constexpr int64_t kDecomposeMagic = ((int64_t{1} << 43) + 2 * kGamma2 - 1) / (2 * kGamma2);
constexpr int32_t divide_by_2gamma2(int32_t x) {
  return static_cast<int32_t>((x * kDecomposeMagic) >> 43);
}
static_assert(divide_by_2gamma2(2 * kGamma2 - 1) == 0 && divide_by_2gamma2(2 * kGamma2) == 1);
static_assert(divide_by_2gamma2(kQ + kGamma2 - 2) == (kQ + kGamma2 - 2) / (2 * kGamma2));

}  // namespace

// Layers are loops over butterflies a[j], a[j + len] sharing one zeta per block of 2 len
// coefficients. The layer of len = 1 is one loop over its 128 adjacent pairs instead of 128 loops
// of one, so that the compiler vectorises it like the others.

void ntt(Poly& p) {
  for (auto& x : p.c) x = add_q_if_negative(x);
  uint32_t* a = unsigned_view(p);
  // Each layer adds less than 2q to a coefficient: t < 2q, and a[j + len] gets 2q - t added.
  int k = 0;
  for (int len = 128; len > 1; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint64_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        const uint32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] + 2 * kQ - t;
        a[j] = a[j] + t;
      }
    }
  }
  for (int i = 0; i < kN / 2; ++i) {
    const uint32_t t = montgomery_reduce(uint64_t{kZetas[kN / 2 + i]} * a[2 * i + 1]);
    a[2 * i + 1] = a[2 * i] + 2 * kQ - t;
    a[2 * i] = a[2 * i] + t;
  }
}

void inverse_ntt_to_montgomery(Poly& p) {
  uint32_t* a = unsigned_view(p);
  // Before the layer of half-length len every coefficient is below len * q (a reduced one below 2q),
  // so adding len * q keeps the difference positive, and the sums stay below 256q < 2^31.
  for (int i = 0; i < kN / 2; ++i) {
    const uint32_t t = a[2 * i];
    a[2 * i] = t + a[2 * i + 1];
    a[2 * i + 1] = montgomery_reduce(uint64_t{kMinusZetasReversed[i]} * (t + kQ - a[2 * i + 1]));
  }
  int k = kN / 2;
  for (int len = 2; len < kN; len <<= 1) {
    const uint32_t offset = static_cast<uint32_t>(len) * kQ;
    for (int start = 0; start < kN; start += 2 * len) {
      const uint64_t minus_zeta = kMinusZetas[--k];
      for (int j = start; j < start + len; ++j) {
        const uint32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(minus_zeta * (t + offset - a[j + len]));
      }
    }
  }
  for (int j = 0; j < kN; ++j) a[j] = subtract_q_if_above(montgomery_reduce(uint64_t{kInverseScale} * a[j]));
}

void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b) {
  const uint32_t* x = unsigned_view(a);
  const uint32_t* y = unsigned_view(b);
  uint32_t* r = unsigned_view(out);
  for (int i = 0; i < kN; ++i) r[i] = subtract_q_if_above(montgomery_reduce(uint64_t{x[i]} * y[i]));
}

void multiply_accumulate(WideSum& sum, const Poly& a, const Poly& b) {
  const uint32_t* x = unsigned_view(a);
  const uint32_t* y = unsigned_view(b);
  for (int i = 0; i < kN; ++i) sum.c[i] += uint64_t{x[i]} * y[i];
}

void reduce_montgomery(Poly& out, const WideSum& sum) {
  uint32_t* r = unsigned_view(out);
  for (int i = 0; i < kN; ++i) r[i] = subtract_q_if_above(montgomery_reduce(sum.c[i]));
}

void poly_negate(Poly& p) {
  for (auto& x : p.c) x = -x;
}

void poly_add(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) out.c[i] = a.c[i] + b.c[i];
}

void poly_sub(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) out.c[i] = a.c[i] - b.c[i];
}

void poly_shift_left_d(Poly& p) {
  for (auto& x : p.c) x <<= kD;
}

int32_t decompose(int32_t& r0, int32_t r) {
  int32_t r1 = divide_by_2gamma2(r + kGamma2 - 1);
  r0 = r - r1 * 2 * kGamma2;
  // r1 = 16 means r - r0 = q - 1: fold it to 0 and take one off r0.
  const int32_t wrap = (15 - r1) >> 31;
  r1 &= ~wrap;
  r0 += wrap;
  return r1;
}

int32_t use_hint(int32_t r, int32_t hint) {
  int32_t r0;
  const int32_t r1 = decompose(r0, r);
  const int32_t up = ((-r0) >> 31) & 1;  // r0 > 0
  return (r1 + hint * (2 * up - 1)) & 15;
}

int32_t poly_exceeds(const Poly& p, int32_t bound) {
  int32_t over = 0;
  for (int32_t x : p.c) {
    const int32_t sign = x >> 31;
    const int32_t magnitude = (x ^ sign) - sign;
    over |= (bound - 1 - magnitude) >> 31;
  }
  return over & 1;
}

}  // namespace fenk::mldsa87
