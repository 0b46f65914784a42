// Unlocking the seed: plain and sealed seeds, every refusal, and seeds sealed by independent
// implementations of Argon2id and XChaCha20-Poly1305.
#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/wallet.h"
#include "tests/wallet/vectors.h"

namespace fenk {
namespace {

using testing::SealedVector;
using testing::wallet_vectors;

// Leaves out the fixture's passphrase and expected seed, so unlock_seed sees just the sealed form
// and its costs.
StoredSeed sealed(const SealedVector& v) {
  return StoredSeed{StoredSeed::Encrypted{v.salt, v.nonce, v.data, v.mem_kib, v.passes}};
}

// The first fixture: 65,536 KiB, 1 pass, a 16-byte salt.
const SealedVector& cheap() { return wallet_vectors().sealed.at(0); }

// Folds both outcomes into one string so a test can compare them in a single line. The "unlocked "
// prefix keeps a seed's digits from being mistaken for an error text.
std::string unlock_text(const StoredSeed& s, std::optional<std::string_view> passphrase) {
  auto r = Wallet::unlock_seed(s, passphrase);
  return r.ok() ? "unlocked " + ser::hex_string(r->span()) : r.error();
}

TEST(WalletUnlock, APlainSeedUnlocksWithOrWithoutAPassphrase) {
  // The second half repeats the first in capitals: both cases must decode, and the result is
  // printed in lower case.
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  const StoredSeed s{StoredSeed::Plain{SecretString(hex)}};
  const std::string lower = "unlocked 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  EXPECT_EQ(unlock_text(s, std::nullopt), lower);
  EXPECT_EQ(unlock_text(s, "anything"), lower);
  // In order: 62 digits (31 bytes), 66 digits (33 bytes), an odd 63, 64 characters with one that
  // is not a digit, and nothing at all.
  for (const std::string& bad : {hex.substr(2), hex + "00", hex.substr(1), "x" + hex.substr(1), std::string()}) {
    EXPECT_EQ(unlock_text(StoredSeed{StoredSeed::Plain{SecretString(bad)}}, std::nullopt), "wallet seed is damaged");
  }
}

TEST(WalletUnlock, SeedsSealedByIndependentImplementationsUnlock) {
  size_t unlocked = 0;
  for (const SealedVector& v : wallet_vectors().sealed) {
    // A fixture with no expected seed holds a plaintext of the wrong length; RefusalsOfASealedSeed
    // takes that case.
    if (v.seed.empty()) continue;
    SCOPED_TRACE(v.salt);
    EXPECT_EQ(unlock_text(sealed(v), v.passphrase), "unlocked " + v.seed);
    ++unlocked;
  }
  // The count keeps the loop from passing because fixtures were skipped or lost.
  EXPECT_EQ(unlocked, 5u);
  // The fixtures cover 16- and 8-byte salts, the written costs and an empty passphrase.
  const auto& s = wallet_vectors().sealed;
  EXPECT_EQ(s[1].salt.size(), 16u);
  // An empty passphrase is still a passphrase and unlocks this fixture, whereas passing none at
  // all is refused as locked.
  EXPECT_EQ(s[3].passphrase, "");
  EXPECT_EQ(s[4].mem_kib, 262144u);
  EXPECT_EQ(s[4].passes, 3u);
}

TEST(WalletUnlock, RefusalsOfASealedSeed) {
  const SealedVector& v = cheap();
  const StoredSeed good = sealed(v);
  EXPECT_EQ(unlock_text(good, std::nullopt), "The wallet is locked. Enter your passphrase.");
  EXPECT_EQ(unlock_text(good, v.passphrase + "!"), "Wrong passphrase.");

  // Each call changes a fresh copy and keeps the right passphrase, so one row's damage never
  // reaches the next and the refusal comes from that change alone.
  auto changed = [&](auto&& change) {
    StoredSeed s = good;
    change(std::get<StoredSeed::Encrypted>(s.value));
    return unlock_text(s, v.passphrase);
  };
  // The result is always a different but valid digit ('0' becomes '1', anything else '0'), so
  // decoding still succeeds and the tag has to catch it.
  auto flip = [](std::string& hex, size_t at) { hex[at] = hex[at] == '0' ? '1' : '0'; };
  // One changed digit anywhere: the tag no longer matches.
  EXPECT_EQ(changed([&](auto& e) { flip(e.salt, 5); }), "Wrong passphrase.");
  // Digit 47 is the last of the 24-byte nonce.
  EXPECT_EQ(changed([&](auto& e) { flip(e.nonce, 47); }), "Wrong passphrase.");
  EXPECT_EQ(changed([&](auto& e) { flip(e.data, 0); }), "Wrong passphrase.");
  // The data is 32 bytes of seed and a 16-byte tag, 96 digits: digit 0 lies in the encrypted seed,
  // digit 95 in the tag.
  EXPECT_EQ(changed([&](auto& e) { flip(e.data, 95); }), "Wrong passphrase.");
  // 30 digits are 15 bytes, one fewer than the tag alone needs.
  EXPECT_EQ(changed([&](auto& e) { e.data = e.data.substr(0, 30); }), "Wrong passphrase.");  // under the tag
  EXPECT_EQ(changed([&](auto& e) { e.data.clear(); }), "Wrong passphrase.");
  // Not hexadecimal, or a nonce of another length.
  EXPECT_EQ(changed([&](auto& e) { e.salt += "0"; }), "wallet seed is damaged");
  EXPECT_EQ(changed([&](auto& e) { e.nonce[0] = 'z'; }), "wallet seed is damaged");
  EXPECT_EQ(changed([&](auto& e) { e.data += "x0"; }), "wallet seed is damaged");
  // 46 digits are 23 bytes and the next row's 50 are 25. Both are valid hexadecimal, so just the
  // length can refuse them.
  EXPECT_EQ(changed([&](auto& e) { e.nonce.resize(46); }), "wallet seed is damaged");
  EXPECT_EQ(changed([&](auto& e) { e.nonce += "00"; }), "wallet seed is damaged");
  // Costs and salt.
  EXPECT_EQ(changed([&](auto& e) { e.mem_kib = 4; }), "memory cost is too small");
  EXPECT_EQ(changed([&](auto& e) { e.passes = 0; }), "time cost is too small");
  EXPECT_EQ(changed([&](auto& e) { e.mem_kib = 4'000'000'000u; }), "memory cost is too large");
  EXPECT_EQ(changed([&](auto& e) { e.passes = 1'000'000u; }), "time cost is too large");
  // 14 digits are 7 bytes, one below Argon2's minimum of 8.
  EXPECT_EQ(changed([&](auto& e) { e.salt = "00112233445566"; }), "salt is too short");
  EXPECT_EQ(changed([&](auto& e) { e.salt.clear(); }), "salt is too short");
  // A plaintext that is not 32 bytes.
  const SealedVector& short_plain = wallet_vectors().sealed.at(5);
  ASSERT_TRUE(short_plain.seed.empty());
  // The passphrase is right and the tag matches, so the text speaks of damage and not of a wrong
  // passphrase.
  EXPECT_EQ(unlock_text(sealed(short_plain), short_plain.passphrase), "wallet seed is damaged");
}

TEST(WalletUnlock, CostBoundsAreCheckedBeforeAnyWork) {
  // The rows sit on both sides of each limit: 8 to 1,048,576 KiB of memory and 1 to 16 passes. An
  // empty text means accepted.
  const std::vector<std::tuple<uint32_t, uint32_t, std::string>> rows = {
      {7, 1, "memory cost is too small"},
      {8, 1, ""},
      {1'048'576, 16, ""},
      {1'048'577, 16, "memory cost is too large"},
      {1'048'577, 0, "memory cost is too large"},  // memory first
      {8, 0, "time cost is too small"},
      {1'048'576, 17, "time cost is too large"},
      {0, 0, "memory cost is too small"},
  };
  for (const auto& [mem, passes, text] : rows) {
    auto r = wallet::check_key_costs(mem, passes);
    EXPECT_EQ(r.ok() ? "" : r.error(), text) << mem << " " << passes;
  }
}

TEST(WalletUnlock, TheSealingKeyIsBareArgon2idWithOneLane) {
  const std::string salt = "sixteen byte sal";
  // 8 KiB and 1 pass are the lowest costs check_key_costs accepts, which keeps the test quick.
  auto key = wallet::derive_seed_key("pass", std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()), 8, 1);
  ASSERT_TRUE(key.ok()) << key.error();
  std::array<uint8_t, 32> expected;
  // The library takes passes before memory, the reverse of derive_seed_key. Equal bytes show that
  // nothing is mixed in or hashed again around the plain Argon2id output.
  ASSERT_EQ(argon2id_hash_raw(1, 8, 1, "pass", 4, salt.data(), salt.size(), expected.data(), expected.size()), ARGON2_OK);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), key->data()));
}

TEST(WalletUnlock, SeedFromBytesTakesExactly32) {
  const Bytes b(32, 9);
  auto s = wallet::seed_from_bytes(b);
  ASSERT_TRUE(s.ok());
  // Reading the last byte shows that the copy reaches the end of the 32.
  EXPECT_EQ(s->data()[31], 9);
  EXPECT_EQ(wallet::seed_from_bytes(Bytes(31)).error(), "wallet seed is damaged");
  EXPECT_EQ(wallet::seed_from_bytes(Bytes(33)).error(), "wallet seed is damaged");
}

}  // namespace
}  // namespace fenk
