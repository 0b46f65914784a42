// Sealing the seed under a passphrase and showing the recovery phrase: lengths in characters, the
// sealed record as written, fresh salts and nonces, refusals, and a failed save that must leave the
// wallet plain.
#include <gtest/gtest.h>

#include <string>

#include "src/wallet.h"
#include "tests/wallet/wallet_fixture.h"

namespace fenk {
namespace {

using testing::MemoryFiles;
using testing::wallet_path;

// Drives set_passphrase on a fresh in-memory wallet and compares the seed in the wallet's record,
// the seed read back through saved(), and the recovery phrase shown. The wallet holds
// testing::seed_of(1), so a sealed record is checked by unlocking it and comparing with that seed.
// The first argument is the current passphrase, nullopt while the seed is plain, and the second is
// the new one. Faults are set after the fixture is built, through env.random or files.fail_call,
// so they hit only the calls under test.
constexpr std::string_view kLocked = "The wallet is locked. Enter your passphrase.";

using Fixture = testing::MemoryWallet;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Folds both outcomes into one string, so one comparison can expect a phrase or a refusal, and a
// mismatch prints the error text.
std::string phrase_text(const Result<SecretString, std::string>& r) {
  return r.ok() ? std::string(r->view()) : r.error();
}

TEST(WalletPassphrase, CountsCharactersAndWritesTheSealedSeed) {
  Fixture f;
  const std::string e_acute = "\xC3\xA9";
  const std::string seven = repeat(e_acute, 7);  // 14 bytes, 7 characters
  ASSERT_EQ(seven.size(), 14u);
  EXPECT_EQ(f.wallet.set_passphrase(std::nullopt, seven).error(), "Use a passphrase of at least 8 characters.");
  EXPECT_FALSE(f.wallet.record.seed.is_encrypted());

  const std::string eight = repeat(e_acute, 8);
  // Taken while the seed is still plain, to compare with what the sealed wallet shows later.
  const std::string phrase_before = phrase_text(f.wallet.recovery_phrase(std::nullopt));
  ASSERT_TRUE(f.wallet.set_passphrase(std::nullopt, eight).ok());
  EXPECT_FALSE(f.wallet.dirty);
  const Data d = f.saved();
  ASSERT_TRUE(d.seed.is_encrypted());
  const auto& sealed = std::get<StoredSeed::Encrypted>(d.seed.value);
  EXPECT_EQ(sealed.salt.size(), 32u);
  EXPECT_EQ(sealed.nonce.size(), 48u);
  EXPECT_EQ(sealed.data.size(), 96u);
  EXPECT_EQ(sealed.mem_kib, 262144u);
  EXPECT_EQ(sealed.passes, 3u);
  // The sealed values in memory must be the very ones written, not a second sealing with another
  // salt.
  EXPECT_EQ(f.wallet.record.seed, d.seed);

  auto seed = Wallet::unlock_seed(d.seed, eight);
  ASSERT_TRUE(seed.ok()) << seed.error();
  EXPECT_EQ(*seed, testing::seed_of(1));
  EXPECT_EQ(phrase_text(f.wallet.recovery_phrase(eight)), phrase_before);
  EXPECT_EQ(phrase_text(f.wallet.recovery_phrase(std::nullopt)), kLocked);
  EXPECT_EQ(phrase_before, std::string(wallet::encode_phrase(testing::seed_of(1)).view()));
}

TEST(WalletPassphrase, EveryChangeSealsAfreshAndNeedsTheCurrentPassphrase) {
  Fixture f;
  ASSERT_TRUE(f.wallet.set_passphrase(std::nullopt, "first passphrase").ok());
  // Held by value, so it can still be compared after the next change has replaced the saved
  // record.
  const auto first = std::get<StoredSeed::Encrypted>(f.saved().seed.value);

  EXPECT_EQ(f.wallet.set_passphrase(std::nullopt, "second passphrase").error(), kLocked);
  EXPECT_EQ(f.wallet.set_passphrase("not the passphrase", "second passphrase").error(), "Wrong passphrase.");
  EXPECT_EQ(std::get<StoredSeed::Encrypted>(f.saved().seed.value), first);

  ASSERT_TRUE(f.wallet.set_passphrase("first passphrase", "second passphrase").ok());
  const auto second = std::get<StoredSeed::Encrypted>(f.saved().seed.value);
  // The new passphrase alone would change the data; differing salt and nonce show that both were
  // drawn again.
  EXPECT_NE(first.salt, second.salt);
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_NE(first.data, second.data);
  EXPECT_EQ(f.wallet.recovery_phrase("first passphrase").error(), "Wrong passphrase.");
  auto seed = Wallet::unlock_seed(f.saved().seed, "second passphrase");
  ASSERT_TRUE(seed.ok()) << seed.error();
  EXPECT_EQ(*seed, testing::seed_of(1));
}

TEST(WalletPassphrase, AFailingRandomSourceChangesNothing) {
  Fixture f;
  f.wallet.env.random = testing::random_giving(testing::seed_of(9), false);
  // An equal count afterwards means that no file call was even tried. The passphrase has 11
  // characters, so the length check does not refuse it first.
  const size_t calls = f.files.calls;
  EXPECT_EQ(f.wallet.set_passphrase(std::nullopt, "long enough").error(), "The system random source failed.");
  EXPECT_FALSE(f.wallet.record.seed.is_encrypted());
  EXPECT_EQ(f.files.calls, calls);
}

// The save fails at the rename (the old plain file stays) and at the folder flush (the sealed file
// is already in place): either way the wallet is plain in memory, and on disk once saved again.
TEST(WalletPassphrase, AFailedSaveLeavesTheWalletPlain) {
  for (const MemoryFiles::Call call : {MemoryFiles::Call::Rename, MemoryFiles::Call::SyncFolder}) {
    SCOPED_TRACE(static_cast<int>(call));
    Fixture f;
    const StoredSeed plain = f.wallet.record.seed;
    f.files.fail_call = call;
    EXPECT_EQ(f.wallet.set_passphrase(std::nullopt, "long enough").error(), "Cannot save wallet: Input/output error");
    EXPECT_EQ(f.wallet.record.seed, plain);
    // The file may now hold the sealed seed while memory holds the plain one, so the wallet must
    // still count as unsaved.
    EXPECT_TRUE(f.wallet.dirty);
    // After a failed Rename this expects false, after a failed SyncFolder true.
    EXPECT_EQ(f.saved().seed.is_encrypted(), call == MemoryFiles::Call::SyncFolder);
    EXPECT_EQ(phrase_text(f.wallet.recovery_phrase(std::nullopt)),
              std::string(wallet::encode_phrase(testing::seed_of(1)).view()));

    f.files.fail_call.reset();
    ASSERT_TRUE(f.wallet.save().ok());
    EXPECT_EQ(f.saved().seed, plain);
    // Looks at what would survive a power loss, so the repeated save must also have been flushed.
    EXPECT_EQ(f.files.after_power_loss()->content(wallet_path()), testing::text_of(f.wallet.record));
  }
}

}  // namespace
}  // namespace fenk
