#include "src/lib/mldsa87.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include "src/lib/keccak.h"
#include "src/lib/mldsa87_pack.h"
#include "src/lib/mldsa87_poly.h"
#include "src/lib/mldsa87_sample.h"

namespace fenk::mldsa87 {
namespace {

using PolyVecL = std::array<Poly, kL>;
using PolyVecK = std::array<Poly, kK>;
using Bytes32 = std::array<uint8_t, 32>;
using Bytes64 = std::array<uint8_t, 64>;

// Offsets within the encodings.
constexpr size_t kPkT1 = 32;
constexpr size_t kSkKey = 32, kSkTr = 64, kSkS1 = 128;
constexpr size_t kSkS2 = kSkS1 + kL * kEtaBytes;
constexpr size_t kSkT0 = kSkS2 + kK * kEtaBytes;
constexpr size_t kSigZ = kChallengeBytes;
constexpr size_t kSigHints = kSigZ + kL * kZBytes;
static_assert(kPkT1 + kK * kT1Bytes == kPublicKeyBytes);
static_assert(kSkT0 + kK * kT0Bytes == kSigningKeyBytes);
static_assert(kSigHints + kHintBytes == kSignatureBytes);

// Working memory of key generation and signing: kept off the stack (signing needs about 130 KiB)
// and wiped whole when released, since nearly all of it is secret.
template <class T>
struct Wiped : T {
  Wiped() : T{} {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { sodium_memzero(static_cast<T*>(this), sizeof(T)); }
};

// The N bytes at `offset` of an encoding being written or read.
template <size_t N>
std::span<uint8_t, N> out_at(std::span<uint8_t> s, size_t offset) {
  return s.subspan(offset).template first<N>();
}
template <size_t N>
std::span<const uint8_t, N> in_at(std::span<const uint8_t> s, size_t offset) {
  return s.subspan(offset).template first<N>();
}

// mu = H(tr || M', 64) with M' = 0 || |ctx| || ctx || message, the pure (not pre-hashed) form.
// Requires: context of at most 255 bytes.
void message_representative(std::span<uint8_t, 64> mu, std::span<const uint8_t, 64> tr,
                            std::span<const uint8_t> message, std::span<const uint8_t> context) {
  keccak::Shake256 h;
  h.absorb(tr);
  const std::array<uint8_t, 2> prefix{0, static_cast<uint8_t>(context.size())};
  h.absorb(prefix);
  h.absorb(context);
  h.absorb(message);
  h.squeeze(mu);
}

// sum += row `row` of A times v_hat, in NTT form; each entry of A is made when needed and used once.
void add_matrix_row_times(WideSum& sum, std::span<const uint8_t, 32> rho, int row, const PolyVecL& v_hat) {
  Poly entry;
  for (int j = 0; j < kL; ++j) {
    sample_matrix_entry(entry, rho, static_cast<uint8_t>(row), static_cast<uint8_t>(j));
    multiply_accumulate(sum, entry, v_hat[j]);
  }
}

// Maps (-q, q) to the centred representative: the exact value of a small product such as c * s1.
void poly_centre(Poly& p) {
  for (auto& x : p.c) x = centre(add_q_if_negative(x));
}

// Maps any coefficient within reduce32's range to [0, q).
void poly_to_unsigned(Poly& p) {
  for (auto& x : p.c) x = add_q_if_negative(reduce32(x));
}

// ---- key generation ----

struct KeyGenState {
  std::array<uint8_t, 128> expanded;  // rho || rho' || K
  PolyVecL s1, s1_hat;
  PolyVecK s2, t1, t0;
  Poly t;
  WideSum sum;
};

// Steps 1-3: expands xi into rho, rho' and K, and samples s1 and s2.
void expand_seed(KeyGenState& st, std::span<const uint8_t, kSeedBytes> xi) {
  keccak::Shake256 h;
  h.absorb(xi);
  const std::array<uint8_t, 2> dimensions{kK, kL};
  h.absorb(dimensions);
  h.squeeze(st.expanded);
  const auto rho_prime = std::span(st.expanded).subspan<32, 64>();
  for (int r = 0; r < kL; ++r) sample_bounded(st.s1[r], rho_prime, static_cast<uint16_t>(r));
  for (int r = 0; r < kK; ++r) sample_bounded(st.s2[r], rho_prime, static_cast<uint16_t>(kL + r));
}

// Steps 4-5: t = A s1 + s2, split by Power2Round into t1 and t0.
void compute_t(KeyGenState& st) {
  st.s1_hat = st.s1;
  for (auto& p : st.s1_hat) ntt(p);
  const auto rho = std::span(st.expanded).first<32>();
  for (int i = 0; i < kK; ++i) {
    st.sum = {};
    add_matrix_row_times(st.sum, rho, i, st.s1_hat);
    reduce_montgomery(st.t, st.sum);
    inverse_ntt_to_montgomery(st.t);
    poly_add(st.t, st.t, st.s2[i]);
    poly_to_unsigned(st.t);
    for (int j = 0; j < kN; ++j) st.t1[i].c[j] = power2round(st.t0[i].c[j], st.t.c[j]);
  }
}

// ---- signing ----

struct SignState {
  std::array<PolyVecL, kK> a;  // the matrix, expanded once for all attempts
  PolyVecL s1_hat;
  PolyVecK s2_hat, t0_hat;
  PolyVecL y, y_hat, z;
  PolyVecK w, w_minus_cs2, hints;
  Poly c_hat, tmp;
  WideSum sum;
  Bytes32 rho, key;
  Bytes64 tr, mu, rho_second, commitment_hash;
  std::array<uint8_t, kK * kW1Bytes> w1_encoded;
};

// Steps 1-5 and 7: decodes the signing key into NTT form and expands A.
void load_signing_key(SignState& st, std::span<const uint8_t, kSigningKeyBytes> sk) {
  std::copy_n(sk.begin(), 32, st.rho.begin());
  std::copy_n(sk.begin() + kSkKey, 32, st.key.begin());
  std::copy_n(sk.begin() + kSkTr, 64, st.tr.begin());
  for (int r = 0; r < kL; ++r) unpack_eta(st.s1_hat[r], in_at<kEtaBytes>(sk, kSkS1 + r * kEtaBytes));
  for (int i = 0; i < kK; ++i) {
    unpack_eta(st.s2_hat[i], in_at<kEtaBytes>(sk, kSkS2 + i * kEtaBytes));
    unpack_t0(st.t0_hat[i], in_at<kT0Bytes>(sk, kSkT0 + i * kT0Bytes));
  }
  for (auto& p : st.s1_hat) ntt(p);
  for (auto& p : st.s2_hat) ntt(p);
  for (auto& p : st.t0_hat) ntt(p);
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kL; ++j)
      sample_matrix_entry(st.a[i][j], st.rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j));
  }
}

// Steps 11-16: the mask y for counter kappa, w = A y, and the commitment hash of w1 = HighBits(w).
void commit(SignState& st, uint32_t kappa) {
  for (int r = 0; r < kL; ++r) {
    sample_mask(st.y[r], st.rho_second, static_cast<uint16_t>(kappa + r));
    st.y_hat[r] = st.y[r];
    ntt(st.y_hat[r]);
  }
  for (int i = 0; i < kK; ++i) {
    st.sum = {};
    for (int j = 0; j < kL; ++j) multiply_accumulate(st.sum, st.a[i][j], st.y_hat[j]);
    reduce_montgomery(st.w[i], st.sum);
    inverse_ntt_to_montgomery(st.w[i]);
    for (int j = 0; j < kN; ++j) st.tmp.c[j] = high_bits(st.w[i].c[j]);
    pack_w1(out_at<kW1Bytes>(st.w1_encoded, i * kW1Bytes), st.tmp);
  }
  keccak::Shake256 h;
  h.absorb(st.mu);
  h.absorb(st.w1_encoded);
  h.squeeze(st.commitment_hash);
}

// Steps 17-23: the response z = y + c s1 and w - c s2. Returns 1 when ||z|| or ||r0|| is too large.
int32_t respond(SignState& st) {
  sample_challenge(st.c_hat, st.commitment_hash);
  ntt(st.c_hat);
  int32_t reject = 0;
  for (int r = 0; r < kL; ++r) {
    pointwise_montgomery(st.tmp, st.c_hat, st.s1_hat[r]);
    inverse_ntt_to_montgomery(st.tmp);
    poly_centre(st.tmp);
    poly_add(st.z[r], st.y[r], st.tmp);
    reject |= poly_exceeds(st.z[r], kGamma1 - kBeta);
  }
  for (int i = 0; i < kK; ++i) {
    pointwise_montgomery(st.tmp, st.c_hat, st.s2_hat[i]);
    inverse_ntt_to_montgomery(st.tmp);
    poly_centre(st.tmp);
    poly_sub(st.w_minus_cs2[i], st.w[i], st.tmp);
    poly_to_unsigned(st.w_minus_cs2[i]);
    for (int j = 0; j < kN; ++j) decompose(st.tmp.c[j], st.w_minus_cs2[i].c[j]);
    reject |= poly_exceeds(st.tmp, kGamma2 - kBeta);
  }
  return reject;
}

// Steps 25-28: the hints that let a verifier recover w1 without t0. Returns 1 when ||c t0|| is too
// large or there are more than omega hints.
int32_t make_hints(SignState& st) {
  int32_t reject = 0;
  int32_t ones = 0;
  for (int i = 0; i < kK; ++i) {
    pointwise_montgomery(st.tmp, st.c_hat, st.t0_hat[i]);
    inverse_ntt_to_montgomery(st.tmp);
    poly_centre(st.tmp);
    reject |= poly_exceeds(st.tmp, kGamma2);
    for (int j = 0; j < kN; ++j) {
      // MakeHint(-ct0, w - cs2 + ct0): do the high bits of w - cs2 + ct0 and w - cs2 differ?
      const int32_t r = st.w_minus_cs2[i].c[j];
      const int32_t shifted = add_q_if_negative(reduce32(r + st.tmp.c[j]));
      const int32_t differ = high_bits(shifted) ^ high_bits(r);
      const int32_t hint = static_cast<int32_t>(static_cast<uint32_t>(differ | -differ) >> 31);
      st.hints[i].c[j] = hint;
      ones += hint;
    }
  }
  reject |= static_cast<int32_t>(static_cast<uint32_t>(kOmega - ones) >> 31);
  return reject;
}

void encode_signature(std::span<uint8_t, kSignatureBytes> sig, const SignState& st) {
  std::copy(st.commitment_hash.begin(), st.commitment_hash.end(), sig.begin());
  for (int r = 0; r < kL; ++r) pack_z(out_at<kZBytes>(sig, kSigZ + r * kZBytes), st.z[r]);
  pack_hints(out_at<kHintBytes>(sig, kSigHints), st.hints);
}

}  // namespace

void keygen_internal(std::span<const uint8_t, kSeedBytes> xi, std::span<uint8_t, kPublicKeyBytes> pk,
                     std::span<uint8_t, kSigningKeyBytes> sk) {
  auto st = std::make_unique<Wiped<KeyGenState>>();
  expand_seed(*st, xi);
  compute_t(*st);
  // Steps 6-8: the encodings, with tr = H(pk, 64) in the signing key.
  std::copy_n(st->expanded.begin(), 32, pk.begin());
  for (int i = 0; i < kK; ++i) pack_t1(out_at<kT1Bytes>(pk, kPkT1 + i * kT1Bytes), st->t1[i]);
  std::copy_n(st->expanded.begin(), 32, sk.begin());
  std::copy_n(st->expanded.begin() + 96, 32, sk.begin() + kSkKey);
  keccak::shake256(out_at<64>(sk, kSkTr), pk);
  for (int r = 0; r < kL; ++r) pack_eta(out_at<kEtaBytes>(sk, kSkS1 + r * kEtaBytes), st->s1[r]);
  for (int i = 0; i < kK; ++i) {
    pack_eta(out_at<kEtaBytes>(sk, kSkS2 + i * kEtaBytes), st->s2[i]);
    pack_t0(out_at<kT0Bytes>(sk, kSkT0 + i * kT0Bytes), st->t0[i]);
  }
}

bool sign(std::span<uint8_t, kSignatureBytes> sig, std::span<const uint8_t, kSigningKeyBytes> sk,
          std::span<const uint8_t> message, std::span<const uint8_t> context,
          std::span<const uint8_t, kRandomnessBytes> rnd) {
  if (context.size() > kMaxContextBytes) return false;
  auto st = std::make_unique<Wiped<SignState>>();
  load_signing_key(*st, sk);
  message_representative(st->mu, st->tr, message, context);
  keccak::Shake256 h;
  h.absorb(st->key);
  h.absorb(rnd);
  h.absorb(st->mu);
  h.squeeze(st->rho_second);
  // Each attempt is rejected with probability about 3/4; the outcome of an attempt is public.
  for (uint32_t kappa = 0;; kappa += kL) {
    commit(*st, kappa);
    if (respond(*st) != 0) continue;
    if (make_hints(*st) != 0) continue;
    encode_signature(sig, *st);
    return true;
  }
}

bool verify(std::span<const uint8_t, kPublicKeyBytes> pk, std::span<const uint8_t> message,
            std::span<const uint8_t, kSignatureBytes> sig, std::span<const uint8_t> context) {
  if (context.size() > kMaxContextBytes) return false;
  const auto commitment_hash = sig.first<kChallengeBytes>();
  PolyVecL z_hat;
  for (int r = 0; r < kL; ++r) {
    unpack_z(z_hat[r], in_at<kZBytes>(sig, kSigZ + r * kZBytes));
    if (poly_exceeds(z_hat[r], kGamma1 - kBeta)) return false;
  }
  PolyVecK hints;
  if (!unpack_hints(hints, in_at<kHintBytes>(sig, kSigHints))) return false;

  Bytes64 tr, mu;
  keccak::shake256(tr, pk);
  message_representative(mu, tr, message, context);
  // c is negated so that one sum gives A z - c t1.
  Poly minus_c_hat;
  sample_challenge(minus_c_hat, commitment_hash);
  poly_negate(minus_c_hat);
  ntt(minus_c_hat);
  for (auto& p : z_hat) ntt(p);

  // w'_approx = A z - c t1 2^d row by row, then w1' = UseHint(h, w'_approx) into the commitment hash.
  keccak::Shake256 h;
  h.absorb(mu);
  const auto rho = pk.first<32>();
  Poly acc, t1;
  std::array<uint8_t, kW1Bytes> w1_row;
  for (int i = 0; i < kK; ++i) {
    unpack_t1(t1, in_at<kT1Bytes>(pk, kPkT1 + i * kT1Bytes));
    poly_shift_left_d(t1);
    ntt(t1);
    WideSum sum;
    multiply_accumulate(sum, minus_c_hat, t1);
    add_matrix_row_times(sum, rho, i, z_hat);
    reduce_montgomery(acc, sum);
    inverse_ntt_to_montgomery(acc);
    for (int j = 0; j < kN; ++j) acc.c[j] = use_hint(acc.c[j], hints[i].c[j]);
    pack_w1(w1_row, acc);
    h.absorb(w1_row);
  }
  Bytes64 expected;
  h.squeeze(expected);
  return std::equal(expected.begin(), expected.end(), commitment_hash.begin());
}

}  // namespace fenk::mldsa87
