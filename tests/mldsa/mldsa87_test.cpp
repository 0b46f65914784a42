// ML-DSA-87 against the oracles' vectors: key generation, exact signatures for given randomness,
// verification of their signatures and refusal of every altered one.
#include "src/lib/mldsa87.h"

#include <gtest/gtest.h>
#include <sodium.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/common/temp_dir.h"
#include "tests/mldsa/vectors.h"

namespace fenk::mldsa_test {
namespace {

using mldsa87::kPublicKeyBytes;
using mldsa87::kSignatureBytes;
using mldsa87::kSigningKeyBytes;

const Bytes kTxContext = {'f', 'e', 'n', 'k', '-', 't', 'x', '-', 'v', '1'};
// The signature is the 64-byte commitment hash, then z, then the hints: 75 position bytes followed
// by 8 running counts.
constexpr size_t kHintOffset = kSignatureBytes - 83;  // omega + k bytes of hints close the signature

// Both buffers get their full size on construction, which the fixed-size views in keygen and sign
// depend on.
struct Keys {
  Bytes public_key = Bytes(kPublicKeyBytes);
  Bytes signing_key = Bytes(kSigningKeyBytes);
};

Keys keygen(const Bytes& seed) {
  Keys k;
  mldsa87::keygen_internal(std::span(seed).first<32>(), std::span(k.public_key).first<kPublicKeyBytes>(),
                           std::span(k.signing_key).first<kSigningKeyBytes>());
  return k;
}

bool verify(const Bytes& pk, const Bytes& msg, const Bytes& sig, const Bytes& ctx) {
  // The key and signature must have at least their full sizes. Longer ones would be cut by first,
  // so wrong lengths can't be tested through this helper.
  return mldsa87::verify(std::span(pk).first<kPublicKeyBytes>(), msg, std::span(sig).first<kSignatureBytes>(), ctx);
}

Bytes sign(const Keys& k, const Bytes& msg, const Bytes& ctx, const Bytes& rnd) {
  Bytes sig(kSignatureBytes);
  // A refusal is recorded as a test failure but does not stop the caller, which then gets the
  // zero-filled buffer. The randomness must hold 32 bytes.
  EXPECT_TRUE(mldsa87::sign(std::span(sig).first<kSignatureBytes>(), std::span(k.signing_key).first<kSigningKeyBytes>(),
                            msg, ctx, std::span(rnd).first<32>()));
  return sig;
}

// The vectors are loaded once before the first test of the suite and freed after the last. The
// tests share them through the const accessor v(), so none can change what another one reads.
class Mldsa87 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vectors_ = new MldsaVectors(load_mldsa_vectors()); }
  static void TearDownTestSuite() { delete vectors_; }
  static const MldsaVectors& v() { return *vectors_; }
  static Bytes public_key_of(const Bytes& seed) {
    for (const auto& k : v().keygen) {
      if (k.seed == seed) return k.public_key;
    }
    // A signature vector is usable only if its seed also appears in the key generation list; a
    // missing one is reported here by seed.
    ADD_FAILURE() << "no key for seed " << to_hex(seed);
    return {};
  }

 private:
  static inline MldsaVectors* vectors_ = nullptr;
};

TEST_F(Mldsa87, KeysEqualTheOraclesForTheSameSeed) {
  ASSERT_GE(v().keygen.size(), 6u);
  for (const auto& k : v().keygen) {
    const Keys ours = keygen(k.seed);
    EXPECT_EQ(to_hex(ours.public_key), to_hex(k.public_key)) << "seed " << to_hex(k.seed);
    Bytes digest(32);
    // The vectors hold only a SHA-256 digest of the signing key, so ours is hashed before the
    // comparison. One differing byte anywhere in the key still shows.
    crypto_hash_sha256(digest.data(), ours.signing_key.data(), ours.signing_key.size());
    EXPECT_EQ(to_hex(digest), to_hex(k.signing_key_sha256)) << "signing key of seed " << to_hex(k.seed);
  }
}

TEST_F(Mldsa87, SignaturesForGivenRandomnessEqualTheOracles) {
  // All-zero randomness is the standard's deterministic variant.
  ASSERT_GE(v().exact.size(), 5u);
  // With the randomness given, signing is deterministic, so whole signatures can be compared byte
  // for byte. This also pins the rejection loop: accepting a different attempt would give another
  // signature.
  for (const auto& e : v().exact) {
    EXPECT_EQ(to_hex(sign(keygen(e.seed), e.message, e.context, e.rnd)), to_hex(e.signature))
        << "seed " << to_hex(e.seed) << ", rnd " << to_hex(e.rnd) << ", context of " << e.context.size() << " bytes";
  }
}

TEST_F(Mldsa87, AcceptsEveryOracleSignature) {
  ASSERT_GE(v().hedged.size(), 6u);
  // The exact vectors are verified as well as the hedged ones; the verifier needs no knowledge of
  // how the randomness was chosen.
  for (const auto* list : {&v().hedged, &v().exact}) {
    for (const auto& s : *list) {
      EXPECT_TRUE(verify(public_key_of(s.seed), s.message, s.signature, s.context))
          << "message " << to_hex(s.message) << ", context of " << s.context.size() << " bytes";
    }
  }
}

TEST_F(Mldsa87, RefusesAlteredSignaturesMessagesKeysAndContexts) {
  const SignatureVector& s = v().hedged[0];
  // The table's "other context" row differs from this context in its last character only, so the
  // vector must really use it.
  ASSERT_EQ(s.context, kTxContext);
  const Bytes pk = public_key_of(s.seed);
  struct Case {
    const char* what;
    Bytes pk, msg, sig, ctx;
  };
  // Taking the bytes by value leaves the vector's own signature, key and message unaltered for the
  // other rows.
  auto flip = [](Bytes b, size_t byte, int bit) {
    b[byte] ^= static_cast<uint8_t>(1 << bit);
    return b;
  };
  // The offsets aim at different parts: signature byte 5 is in the commitment hash, byte 64 + 1234
  // in z, and the byte before the hints closes z. In the key, rho fills the first 32 bytes and t1
  // the rest, so byte 2000 is in t1.
  const Case cases[] = {
      {"bit of the commitment hash", pk, s.message, flip(s.signature, 5, 3), s.context},
      {"bit of z", pk, s.message, flip(s.signature, 64 + 1234, 0), s.context},
      {"bit of the last z", pk, s.message, flip(s.signature, kHintOffset - 1, 7), s.context},
      {"bit of a hint position", pk, s.message, flip(s.signature, kHintOffset, 0), s.context},
      {"bit of the message", pk, flip(s.message, 31, 7), s.signature, s.context},
      {"bit of rho in the key", flip(pk, 0, 0), s.message, s.signature, s.context},
      {"bit of t1 in the key", flip(pk, 2000, 4), s.message, s.signature, s.context},
      {"other context", pk, s.message, s.signature, {'f', 'e', 'n', 'k', '-', 't', 'x', '-', 'v', '2'}},
      {"empty context", pk, s.message, s.signature, {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify(c.pk, c.msg, c.sig, c.ctx)) << c.what;
}

TEST_F(Mldsa87, RefusesMalformedHintsAndOversizedZ) {
  const SignatureVector& s = v().hedged[0];
  const Bytes pk = public_key_of(s.seed);
  // The counts are running totals, so a polynomial's own number of hints is its count minus the
  // one before. With counts 1, 4, ... the second polynomial has three.
  const uint8_t* counts = &s.signature[kHintOffset + 75];
  // A polynomial with at least two hints, to put its positions out of order.
  int poly = 0;
  while (poly < 8 && counts[poly] - (poly == 0 ? 0 : counts[poly - 1]) < 2) ++poly;
  ASSERT_LT(poly, 8) << "the vector's signature has no polynomial with two hints";
  // The previous total is also the index of this polynomial's first position: for counts 1, 4 the
  // second one starts at position 1. The swap and repeat cases need two neighbours within one
  // polynomial, because order is only required there.
  const size_t first = kHintOffset + (poly == 0 ? 0 : counts[poly - 1]);

  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
  };
  const Case cases[] = {
      {"hint positions swapped", [&](Bytes& b) { std::swap(b[first], b[first + 1]); }},
      {"hint position repeated", [&](Bytes& b) { b[first + 1] = b[first]; }},
      {"hint count above omega", [&](Bytes& b) { b[kHintOffset + 75 + 7] = 76; }},
      {"hint counts decreasing", [&](Bytes& b) { b[kHintOffset + 75 + 7] = counts[6] - 1; }},
      {"non-zero hint padding", [&](Bytes& b) { b[kHintOffset + 74] = 1; }},
      // A 20-bit field of 0 is z = gamma1, beyond gamma1 - beta.
      {"z at gamma1",
       [&](Bytes& b) {
         // The first coefficient of z takes bytes 64 and 65 and the low half of byte 66. The mask
         // keeps the high half, which belongs to the second coefficient.
         b[64] = b[65] = 0;
         b[66] &= 0xF0;
       }},
  };
  // The last count is the total number of hints. Below 75 the final position slot is padding, so
  // writing 1 there breaks the zero-padding rule and not a real position.
  ASSERT_LT(counts[7], 75) << "padding case needs a free hint slot";
  for (const auto& c : cases) {
    // The mutations work on a copy, while counts and first still refer to the vector's signature,
    // so they hold for each case.
    Bytes sig = s.signature;
    c.mutate(sig);
    EXPECT_FALSE(verify(pk, s.message, sig, s.context)) << c.what;
  }
}

TEST_F(Mldsa87, ContextOf256BytesIsRefusedBothWays) {
  const SignatureVector& r = v().refused;
  ASSERT_EQ(r.context.size(), 256u);
  // The buffer starts with a recognisable value, so that a signer which wrote anything before
  // refusing would be noticed.
  Bytes sig(kSignatureBytes, 0x55);
  const Bytes rnd(32, 1);
  const Keys k = keygen(r.seed);
  EXPECT_FALSE(mldsa87::sign(std::span(sig).first<kSignatureBytes>(),
                             std::span(k.signing_key).first<kSigningKeyBytes>(), r.message, r.context,
                             std::span(rnd).first<32>()));
  EXPECT_EQ(sig, Bytes(kSignatureBytes, 0x55)) << "nothing is written on refusal";
  // The 255-byte signature of the vectors stops verifying once one byte is appended to its context.
  for (const auto& s : v().hedged) {
    // Only a context of 255 bytes becomes 256 with one more, the first length that must be
    // refused.
    if (s.context.size() != 255) continue;
    Bytes longer = s.context;
    longer.push_back(0);
    EXPECT_FALSE(verify(public_key_of(s.seed), s.message, s.signature, longer));
  }
}

// Runs the oracle through the shell, so Linux only: under wine the shell's "not found" is 9009, not 127.
TEST_F(Mldsa87, OurSignaturesVerifyUnderTheOracle) {
#ifdef _WIN32
  GTEST_SKIP() << "the oracle runs on Linux only";
#else
  const std::string script = std::string(FENK_TEST_DATA_DIR) + "/mldsa/oracle_verify.py";
  const test_temp::TempDir dir("mldsa-oracle");
  const std::filesystem::path file = dir.path() / "signatures.txt";
  {
    // The inner block closes the file at its end, which flushes the lines before the script reads
    // them.
    std::ofstream out(file, std::ios::binary);
    const Bytes long_context(255, 0xC3);
    size_t n = 0;
    // The three contexts include the longest one allowed. The counter n gives each line its own
    // message and randomness, and the modulo keeps the key index within the list.
    for (const Bytes* ctx : {&kTxContext, &v().exact[0].context, &long_context}) {
      const Keys k = keygen(v().keygen[n % v().keygen.size()].seed);
      const Bytes msg(32, static_cast<uint8_t>(n));
      const Bytes rnd(32, static_cast<uint8_t>(0x10 + n));
      // Each line holds the public key, message, context and signature in hex, separated by single
      // spaces; an empty context would leave two spaces in a row.
      out << to_hex(k.public_key) << ' ' << to_hex(msg) << ' ' << to_hex(*ctx) << ' ' << to_hex(sign(k, msg, *ctx, rnd))
          << '\n';
      ++n;
    }
  }
  const int status = std::system(("python3 " + script + " " + file.string()).c_str());
  // The file is removed before the checks, since a failed assertion or a skip leaves the test at
  // once.
  std::filesystem::remove(file);
  // On POSIX, system returns a wait status and not an exit code, so WEXITSTATUS means something
  // only after WIFEXITED holds.
  ASSERT_TRUE(WIFEXITED(status)) << "could not run " << script;
  // 77: the script found no cryptography package of version 48 or later; 127: no python3 at all.
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127) {
    GTEST_SKIP() << "no python3 with a cryptography package of version 48 or later";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the oracle refused one of our signatures";
#endif
}

TEST_F(Mldsa87, FreshRandomnessGivesDifferentSignaturesThatBothVerify) {
  const Keys k = keygen(v().keygen[3].seed);
  const Bytes msg(32, 0x42);
  // The two random strings are fixed and differ, so the test gives the same result on each run.
  // Verification never sees the randomness, which is why both signatures must pass under one key.
  const Bytes a = sign(k, msg, kTxContext, Bytes(32, 1));
  const Bytes b = sign(k, msg, kTxContext, Bytes(32, 2));
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify(k.public_key, msg, a, kTxContext));
  EXPECT_TRUE(verify(k.public_key, msg, b, kTxContext));
}

}  // namespace
}  // namespace fenk::mldsa_test
