// Keys and addresses: derived programs against independent implementations, the key pool and
// handing out addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/lib/worker_pool.h"
#include "src/wallet.h"
#include "tests/wallet/vectors.h"
#include "tests/wallet/wallet_fixture.h"

namespace fenk {
namespace {

using testing::MemoryFiles;
using testing::wallet_path;

// The check is an EXPECT because a gtest ASSERT returns without a value and cannot stand in a
// function that returns a Seed. Bad hex is therefore reported, but the caller still gets a Seed.
Seed seed_from_hex(const std::string& hex) {
  Seed s;
  EXPECT_TRUE(ser::hex_decode(hex, s.span())) << hex;
  return s;
}

TEST(WalletKeys, ProgramsAndAddressesMatchIndependentImplementations) {
  const auto& vectors = testing::wallet_vectors().programs;
  ASSERT_EQ(vectors.size(), 5u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.program);
    const Program p = wallet::derive_program(seed_from_hex(v.seed), v.index);
    EXPECT_EQ(ser::hex_string(p), v.program);
    // A program is 28 bytes, and the low four bits of its last byte are zero, which leaves 220
    // bits that vary.
    EXPECT_EQ(p[27] & 0x0F, 0);
    EXPECT_EQ(crypto::encode_address("fenk", 0, p), v.main_address);
    EXPECT_EQ(crypto::encode_address("rfenk", 0, p), v.regtest_address);
    auto back = crypto::decode_address("rfenk", v.regtest_address);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->program, p);
  }
}

// A wallet opened from `d` on the main network, deriving on a pool of `threads`.
struct Opened {
  // The wallet gets plain pointers to `files` and `pool` and writes through the first long after
  // the open. Both are declared before it, so they are destroyed after it.
  MemoryFiles files;
  WorkerPool pool;
  // Starts as an error because the open has to wait until the constructor body has put the file in
  // place.
  Result<Wallet, std::string> wallet = Err{std::string()};

  explicit Opened(const Data& d, unsigned threads = 4) : pool(threads) {
    files.put(wallet_path(), testing::text_of(d));
    WalletEnv env;
    env.files = &files;
    env.pool = &pool;
    wallet = Wallet::open(wallet_path(), Params::main(), env);
    EXPECT_TRUE(wallet.ok()) << wallet.error();
  }
};

TEST(WalletKeys, ThePoolIsToppedUpOnlyBelow900AheadAndInIndexOrder) {
  Data d = testing::opened_wallet_record();
  d.next = 102;  // 1,002 + 100 is not below 102 + 1,000
  Opened at_threshold(d);
  EXPECT_EQ(at_threshold.wallet->record.programs.size(), 1002u);

  // Now 1,002 - 103 = 899 unused keys are left, one below the mark, so the open fills the list up
  // to 103 + 1,000 = 1,103 programs.
  d.next = 103;
  std::vector<std::string> results[2];
  for (unsigned threads : {1u, 8u}) {
    Opened o(d, threads);
    ASSERT_TRUE(o.wallet.ok());
    const Wallet& w = *o.wallet;
    ASSERT_EQ(w.record.programs.size(), 1103u);  // indexes 1,002 to 1,102 added
    EXPECT_EQ(w.key_index.size(), 1103u);
    results[threads == 1 ? 0 : 1] = w.record.programs;
  }
  // Equal lists from one thread and from eight show that the order does not depend on which worker
  // finishes first.
  EXPECT_EQ(results[0], results[1]);
  const Seed seed = testing::seed_of(1);
  for (uint32_t i : {1002u, 1050u, 1102u}) {
    EXPECT_EQ(results[1][i], ser::hex_string(wallet::derive_program(seed, i))) << i;
  }
}

TEST(WalletKeys, HandingOutAddressesWithLabels) {
  Opened o(testing::opened_wallet_record());
  Wallet& w = *o.wallet;
  auto a = w.new_address("shop");
  auto b = w.new_address("shop");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // The record starts with next 2 and receive 1, so the two calls take indexes 2 and 3. The
  // repeated label does not make them share an address.
  EXPECT_EQ(w.record.next, 4u);
  EXPECT_EQ(w.record.receive, 3u);
  EXPECT_FALSE(w.dirty);
  EXPECT_EQ(*b, crypto::encode_address("fenk", 0, wallet::program_at(w.record.programs, 3)));
  const auto listed = w.addresses();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], std::make_pair(crypto::encode_address("fenk", 0, wallet::program_at(w.record.programs, 0)),
                                      std::string("Mining")));
  EXPECT_EQ(listed[1].second, "Your address");
  EXPECT_EQ(listed[2], std::make_pair(*a, std::string("shop")));
  EXPECT_EQ(listed[3], std::make_pair(*b, std::string("shop")));
  // The file holds them at once.
  EXPECT_EQ(o.files.content(wallet_path()), testing::text_of(w.record));
  // A change index carries no label and is not listed.
  ASSERT_EQ(*w.hand_out_index(), 4u);
  // Unlike new_address, hand_out_index only marks the change and leaves the saving to its caller.
  EXPECT_TRUE(w.dirty);
  EXPECT_EQ(w.addresses().size(), 4u);
}

TEST(WalletKeys, AFailedSaveKeepsTheNewAddressInMemory) {
  Opened o(testing::opened_wallet_record());
  Wallet& w = *o.wallet;
  // Only the move of the finished file into place fails; the calls before it succeed. Index 2
  // stays used up although the caller got an error, so a later call cannot give it to someone
  // else.
  o.files.fail_call = MemoryFiles::Call::Rename;
  auto a = w.new_address("later");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Cannot save wallet: Input/output error");
  EXPECT_EQ(w.record.next, 3u);
  EXPECT_EQ(w.record.receive, 2u);
  EXPECT_EQ(w.record.labels.at(2), "later");
  EXPECT_TRUE(w.dirty);
}

TEST(WalletKeys, ASealedSeedHandsOutUntilThePoolRunsDry) {
  Data d = testing::opened_wallet_record();
  d.seed.value = StoredSeed::Encrypted{"00", "00", "00", 8, 1};
  // With next at 2, five programs leave exactly the indexes 2, 3 and 4 to hand out.
  d.programs.resize(5);
  Opened o(d);
  Wallet& w = *o.wallet;
  EXPECT_EQ(w.record.programs.size(), 5u);  // no passphrase at hand: no top-up
  for (uint32_t expected : {2u, 3u, 4u}) ASSERT_EQ(*w.hand_out_index(), expected);
  // Saving clears the dirty mark left by the three calls, so the check after the refusal can show
  // that new_address changed nothing.
  ASSERT_TRUE(w.save().ok());
  const std::string before = testing::text_of(w.record);
  auto r = w.new_address("none left");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No unused addresses are left. Send a payment or re-enter your passphrase to make more.");
  EXPECT_EQ(testing::text_of(w.record), before);
  EXPECT_FALSE(w.dirty);

  // With the unlocked seed given, the pool fills from the end of the list.
  const Seed seed = testing::seed_of(1);
  ASSERT_TRUE(w.top_up_keys(&seed).ok());
  // All five programs are used, so next is 5 and the list grows to 5 + 1,000. The first five are
  // compared with the old record because a top-up appends and does not derive them again.
  EXPECT_EQ(w.record.programs.size(), 1005u);
  const std::vector<std::string> kept(w.record.programs.begin(), w.record.programs.begin() + 5);
  EXPECT_EQ(kept, d.programs);
  EXPECT_EQ(w.record.programs[5], ser::hex_string(wallet::derive_program(seed, 5)));
  EXPECT_EQ(w.record.programs[1004], ser::hex_string(wallet::derive_program(seed, 1004)));
  EXPECT_EQ(w.key_index.size(), 1005u);
  EXPECT_TRUE(w.dirty);
}

TEST(WalletKeys, ADamagedPlainSeedStopsTheTopUp) {
  Data d = testing::opened_wallet_record();
  d.seed.value = StoredSeed::Plain{SecretString("not a seed")};
  // At 102 no top-up is due, so the open succeeds without reading the seed. The next index handed
  // out moves next to 103, which makes one due and brings the damage to light.
  d.next = 102;
  Opened o(d);
  Wallet& w = *o.wallet;
  auto r = w.hand_out_index();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "wallet seed is damaged");
  EXPECT_EQ(w.record.next, 103u);  // stays advanced, and the change is marked
  EXPECT_TRUE(w.dirty);
  // Opening such a file fails the same way once a top-up is due.
  d.next = 103;
  MemoryFiles files;
  files.put(wallet_path(), testing::text_of(d));
  WalletEnv env;
  env.files = &files;
  auto refused = Wallet::open(wallet_path(), Params::main(), env);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "wallet seed is damaged");
}

}  // namespace
}  // namespace fenk
