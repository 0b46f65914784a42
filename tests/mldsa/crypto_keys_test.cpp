// Wallet keys: derivation from the seed and index, the ledger's signature check, and signing.
#include "src/crypto_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/mldsa/vectors.h"

namespace fenk::mldsa_test {
namespace {

const std::string kTxContext = "fenk-tx-v1";

KeyPair derive(const Bytes& seed, uint32_t index) {
  // The seed must hold at least 32 bytes, because first<32>() does no length check of its own;
  // bytes beyond that are ignored.
  return crypto::derive_keypair(std::span(seed).first<32>(), index);
}

// The copy outlives its source. This matters where the public key comes from a temporary key pair,
// whose view ends with the full expression.
Bytes bytes_of(std::span<const uint8_t> s) {
  return Bytes(s.begin(), s.end());
}

std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(CryptoKeys, DerivedKeysEqualTheOraclesKeyForTheHashedSeed) {
  const auto vectors = load_mldsa_vectors();
  // Without a minimum count, an empty vector list would let the loop pass without comparing
  // anything.
  ASSERT_GE(vectors.derive.size(), 5u);
  for (const auto& d : vectors.derive) {
    EXPECT_EQ(to_hex(bytes_of(derive(d.wallet_seed, d.index).public_key())), to_hex(d.public_key))
        << "seed " << to_hex(d.wallet_seed) << ", index " << d.index;
  }
}

TEST(CryptoKeys, DerivationIsDeterministicAndSeparatesIndices) {
  const Bytes seed(32, 0x77);
  const KeyPair a = derive(seed, 0);
  EXPECT_EQ(bytes_of(a.public_key()), bytes_of(derive(seed, 0).public_key()));
  EXPECT_NE(bytes_of(a.public_key()), bytes_of(derive(seed, 1).public_key()));
}

TEST(CryptoKeys, MovedKeyPairKeepsItsKeys) {
  KeyPair a = derive(Bytes(32, 3), 9);
  // The public key is copied before the move, so the check does not depend on what the moved-from
  // pair still holds.
  const Bytes pk = bytes_of(a.public_key());
  KeyPair b = std::move(a);
  EXPECT_EQ(bytes_of(b.public_key()), pk);
  const Bytes msg(32, 1);
  // Signing with the new pair and verifying under the old public key shows that the secret half
  // moved along.
  auto sig = crypto::sign(b, msg, kTxContext);
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_TRUE(crypto::verify_signature(pk, msg, *sig, kTxContext));
}

TEST(CryptoKeys, SigningIsHedgedAndVerifies) {
  const KeyPair k = derive(Bytes(32, 0x11), 0);
  const Bytes msg(32, 0xAA);
  auto a = crypto::sign(k, msg, kTxContext);
  auto b = crypto::sign(k, msg, kTxContext);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), crypto::kSignatureSize);
  // Fresh randomness goes into each signature, so the same key and message give different bytes.
  // Tests can verify such a signature but not compare it with a fixed one.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(crypto::verify_signature(k.public_key(), msg, *a, kTxContext));
  EXPECT_TRUE(crypto::verify_signature(k.public_key(), msg, *b, kTxContext));
}

TEST(CryptoKeys, SigningRefusesAContextOf256Bytes) {
  const KeyPair k = derive(Bytes(32, 0x12), 0);
  // FIPS 204 encodes the context's length in one byte, so 255 is the longest and 256 the first
  // length to refuse.
  auto r = crypto::sign(k, Bytes(32, 0), std::string(256, 'c'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The signing context is longer than 255 bytes.");
}

// Every check of the signature check, in order, against one valid signature with a 255-byte context.
TEST(CryptoKeys, VerifyRefusesWrongSizesAndLongContexts) {
  const auto vectors = load_mldsa_vectors();
  const SignatureVector* s = nullptr;
  for (const auto& h : vectors.hedged) {
    if (h.context.size() == 255) s = &h;
  }
  ASSERT_NE(s, nullptr);
  Bytes pk;
  // The table below needs a key for this seed, as it subtracts one from the key's size.
  for (const auto& k : vectors.keygen) {
    if (k.seed == s->seed) pk = k.public_key;
  }
  // The argument is taken by value, so the valid key and signature stay intact for the other rows;
  // added bytes are zero.
  auto resized = [](Bytes b, size_t n) {
    b.resize(n, 0);
    return b;
  };
  const std::string ctx = text(s->context);
  struct Case {
    const char* what;
    Bytes pk, sig;
    std::string ctx;
    bool valid;
  };
  // The first row must verify. Each later row changes one thing in it, so a refusal can be put
  // down to that change.
  const Case cases[] = {
      {"the oracle's signature with a 255-byte context", pk, s->signature, ctx, true},
      {"public key one byte short", resized(pk, pk.size() - 1), s->signature, ctx, false},
      {"public key one byte long", resized(pk, pk.size() + 1), s->signature, ctx, false},
      {"empty public key", {}, s->signature, ctx, false},
      {"signature one byte short", pk, resized(s->signature, s->signature.size() - 1), ctx, false},
      {"signature one byte long", pk, resized(s->signature, s->signature.size() + 1), ctx, false},
      {"empty signature", pk, {}, ctx, false},
      {"context of 256 bytes", pk, s->signature, ctx + '\0', false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::verify_signature(c.pk, s->message, c.sig, c.ctx), c.valid) << c.what;
  }
}

}  // namespace
}  // namespace fenk::mldsa_test
