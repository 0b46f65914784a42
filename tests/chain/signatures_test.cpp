// The value rules against spent coins, the per-input key and signature check, the checks of a whole
// transaction on the worker pool, and the signature cache's bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/chain_checks.h"
#include "src/params.h"
#include "tests/chain/signing_fixture.h"

namespace fenk {
namespace {

using testing_chain::pay_to_key;
using testing_chain::sign_inputs;
using testing_chain::test_public_key;

// Exercises the checks on spent coins in layers: check_inputs on amounts and maturity,
// verify_input on a single witness, verify_signatures on a whole transaction over worker pools,
// and remember_signatures on the cache. The first needs no keys and uses plain coins with zeroed
// programs. The signature tests start from a correctly signed transaction, damage or swap one
// piece and compare the error text through input_text. Differences of a running counter show how
// many signatures were really checked.
Coin coin(Amount value, uint32_t height, bool is_coinbase) {
  return Coin{TxOut{value, 0, Bytes(28)}, height, is_coinbase};
}

TEST(CheckInputs, MaturitySumsAndFee) {
  struct Row {
    std::string name;
    std::vector<Coin> coins;
    std::vector<Amount> outputs;
    uint32_t height;
    std::string want;  // "" passes
    // Compared just for rows that pass.
    Amount fee = 0;
  };
  // Below the limit of 10^15 once, above it twice: 1.2 x 10^15.
  constexpr Amount k6e14 = 600'000'000'000'000;
  // A coinbase needs 100 blocks: from height 50 it is spendable at 150, not at 149. The wrap row
  // has 0xFFFFFFF0 + 100, which in 32 bits would come out as 84 and wrongly look mature. In the
  // row on judging order, the second coin would be mature at 550 and would also push the sum over
  // the limit; at height 500 the maturity error must win.
  const Row rows[] = {
      {"coinbase of height 50 at 149", {coin(100, 50, true)}, {100}, 149, "spends an immature coinbase"},
      {"coinbase of height 50 at 150", {coin(100, 50, true)}, {100}, 150, "", 0},
      {"a plain coin of height 149 at 149", {coin(100, 149, false)}, {60}, 149, "", 40},
      {"the height + 100 does not wrap 32 bits",
       {coin(100, 0xFFFFFFF0, true)},
       {1},
       0xFFFFFFFF,
       "spends an immature coinbase"},
      {"6 x 10^14 twice", {coin(k6e14, 1, false), coin(k6e14, 1, false)}, {1}, 500, "input value out of range"},
      {"the second coin's maturity is judged before its value",
       {coin(k6e14, 1, false), coin(k6e14, 450, true)},
       {1},
       500,
       "spends an immature coinbase"},
      {"exactly 10^15 in", {coin(k6e14, 1, false), coin(kMaxMoney - k6e14, 1, false)}, {kMaxMoney}, 500, "", 0},
      {"inputs equal to the outputs: fee 0", {coin(700, 1, false), coin(300, 1, false)}, {400, 600}, 9, "", 0},
      {"one unit short", {coin(700, 1, false), coin(299, 1, false)}, {400, 600}, 9, "spends more than its inputs"},
      {"no coins, no outputs", {}, {}, 9, "", 0},
  };
  for (const Row& row : rows) {
    std::vector<TxOut> outs;
    for (Amount v : row.outputs) outs.push_back(TxOut{v, 0, Bytes(28)});
    const Result<Amount, ChainError> r = chain::check_inputs(outs, row.coins, row.height);
    if (row.want.empty()) {
      ASSERT_TRUE(r.ok()) << row.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, row.fee) << row.name;
    } else {
      ASSERT_FALSE(r.ok()) << row.name;
      // Compares the whole error, so the kind must be Invalid as well as the text right.
      EXPECT_EQ(r.error(), ChainError::invalid(row.want)) << row.name;
    }
  }
}

// A transaction of `inputs` inputs spending coins paid to keys 0, 1, ..., signed for regtest.
struct Signed {
  Transaction tx;
  // In input order: coins[i] is what input i spends and pays to key i.
  std::vector<Coin> coins;
  // The constructor signs under this id. Changing it afterwards alters what base() returns but not
  // the signatures already made.
  Hash256 chain_id = Params::regtest().genesis_hash;

  explicit Signed(size_t inputs, std::string_view context = crypto::kTxContext) {
    tx.version = 1;
    std::vector<uint32_t> keys;
    std::vector<TxOut> prev;
    for (size_t i = 0; i < inputs; ++i) {
      OutPoint o;
      // Made-up txids that differ by input; no such transactions have to exist.
      o.txid.bytes[0] = static_cast<uint8_t>(0x30 + i);
      tx.inputs.push_back(TxIn{o});
      coins.push_back(Coin{pay_to_key(50'000 + i, static_cast<uint32_t>(i)), 3, false});
      prev.push_back(coins.back().output);
      keys.push_back(static_cast<uint32_t>(i));
    }
    tx.outputs = {pay_to_key(40'000, 9)};
    // Signing comes last because the signatures cover the inputs, the outputs and the spent coins;
    // a later change to these makes them fail.
    sign_inputs(tx, chain_id, prev, keys, context);
  }
  // Computed anew from the current fields on each call, so it follows later edits that the
  // witnesses do not.
  Hash256 base() const {
    std::vector<TxOut> prev;
    for (const Coin& c : coins) prev.push_back(c.output);
    return tx.sighash_base(chain_id, prev);
  }
};

// Turns a result into its message, with "" for success, so that one comparison covers both
// outcomes. A failure of another kind than Invalid is reported too; EXPECT is used since ASSERT
// cannot leave a function that returns a value.
std::string input_text(const Result<void, ChainError>& r) {
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), ChainError::Kind::Invalid);
  return r.error().message();
}

TEST(VerifyInput, KeysSignaturesAndTheirContext) {
  const Signed s(2);
  const Hash256 base = s.base();
  const TxOut& prev0 = s.coins[0].output;
  EXPECT_EQ(input_text(chain::verify_input(base, 0, s.tx.witnesses[0], prev0)), "");
  EXPECT_EQ(input_text(chain::verify_input(base, 1, s.tx.witnesses[1], s.coins[1].output)), "");

  // A coin of version 1 passes whatever the witness holds.
  EXPECT_EQ(input_text(chain::verify_input(base, 0, Witness{}, TxOut{5, 1, Bytes(3, 7)})), "");
  EXPECT_EQ(input_text(chain::verify_input(base, 0, s.tx.witnesses[1], TxOut{5, 1, {}})), "");

  // Every compared bit of the program counts; a low bit of byte 27 never matches.
  for (size_t bit = 0; bit < 28 * 8; ++bit) {
    TxOut changed = prev0;
    // Flips one bit at a time, 224 in all; bit 10, for example, is mask 4 in byte 1.
    changed.program[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_EQ(input_text(chain::verify_input(base, 0, s.tx.witnesses[0], changed)),
              "public key does not match the coin")
        << "bit " << bit;
  }
  for (size_t length : {0u, 27u, 29u}) {
    TxOut changed = prev0;
    // At 29 the correct 28 bytes are followed by a zero, which must be refused just like a
    // shortened program.
    changed.program.resize(length, 0);
    EXPECT_EQ(input_text(chain::verify_input(base, 0, s.tx.witnesses[0], changed)),
              "public key does not match the coin")
        << length;
  }
  // Another key over the right coin.
  EXPECT_EQ(input_text(chain::verify_input(base, 0, s.tx.witnesses[1], prev0)), "public key does not match the coin");

  // A good signature of another index, another context or another network.
  EXPECT_EQ(input_text(chain::verify_input(base, 1, s.tx.witnesses[0], prev0)), "bad signature");
  // The key fits the coin and the base is the transaction's own, so the context string is the one
  // thing that can make this fail.
  const Signed other_context(1, "fenk-tx-v2");
  EXPECT_EQ(input_text(chain::verify_input(other_context.base(), 0, other_context.tx.witnesses[0],
                                           other_context.coins[0].output)),
            "bad signature");
  // Built and signed for regtest, then given the main chain id, so base() yields the main
  // network's message while the witness used below was signed for regtest. Both use key 0, so the
  // key check passes and the signature decides.
  Signed main_net(1);
  main_net.chain_id = Params::main().genesis_hash;
  EXPECT_EQ(input_text(chain::verify_input(main_net.base(), 0, Signed(1).tx.witnesses[0], prev0)), "bad signature");
  // A signature cut short.
  Witness short_sig = s.tx.witnesses[0];
  short_sig.signature.pop_back();
  EXPECT_EQ(input_text(chain::verify_input(base, 0, short_sig, prev0)), "bad signature");
}

TEST(VerifySignatures, PoolsOfOneAndEightAgree) {
  WorkerPool one(1);
  WorkerPool eight(8);
  const Signed good(6);
  struct Case {
    std::string name;
    Transaction tx;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"all good", good.tx, ""});
  // First, middle and last of the six inputs.
  for (size_t bad : {0u, 3u, 5u}) {
    // Each case copies the transaction, so damage in one does not reach the next.
    Case c{"signature " + std::to_string(bad) + " broken", good.tx, "bad signature"};
    c.tx.witnesses[bad].signature[100] ^= 1;
    cases.push_back(c);
    Case k{"key " + std::to_string(bad) + " swapped", good.tx, "public key does not match the coin"};
    // Key 40 belongs to none of the inputs, so the key mismatch is what gets reported although the
    // signature no longer fits either.
    k.tx.witnesses[bad].public_key = test_public_key(40);
    cases.push_back(k);
  }
  // A changed output changes the txid, hence every input's message.
  Case changed{"outputs changed after signing", good.tx, "bad signature"};
  changed.tx.outputs[0].value += 1;
  cases.push_back(changed);
  for (const Case& c : cases) {
    for (WorkerPool* pool : {&one, &eight}) {
      EXPECT_EQ(input_text(chain::verify_signatures(good.chain_id, c.tx, good.coins, *pool)), c.want)
          << c.name << " on " << pool->size() << " threads";
    }
  }
  // Another network's chain id fails on both.
  for (WorkerPool* pool : {&one, &eight}) {
    // The transaction was signed for regtest, so under this id the messages differ while the keys
    // still match.
    EXPECT_EQ(input_text(chain::verify_signatures(Params::test().genesis_hash, good.tx, good.coins, *pool)),
              "bad signature");
  }
}

TEST(VerifySignatures, EveryInputBadEndsWithOneFailure) {
  Signed s(8);
  for (Witness& w : s.tx.witnesses) w.signature[0] ^= 0x40;
  for (unsigned threads : {1u, 8u}) {
    WorkerPool pool(threads);
    // The counter keeps running across tests, so a difference is taken.
    const uint64_t before = chain::signature_checks();
    EXPECT_EQ(input_text(chain::verify_signatures(s.chain_id, s.tx, s.coins, pool)), "bad signature");
    // The first failure stops the inputs not yet begun: at most one check per thread.
    const uint64_t checks = chain::signature_checks() - before;
    EXPECT_GE(checks, 1u);
    // With one thread this means exactly one check; with eight, several may already be under way
    // when the first fails.
    EXPECT_LE(checks, pool.size()) << threads << " threads";
  }
  // Mixed failures report one of their texts.
  Signed mixed(4);
  // Inputs 1 and 2 fail for different reasons. Which of them a worker reports first depends on
  // timing, so either text is accepted.
  mixed.tx.witnesses[1].signature[0] ^= 1;
  mixed.tx.witnesses[2].public_key = test_public_key(41);
  WorkerPool pool(8);
  const std::string got = input_text(chain::verify_signatures(mixed.chain_id, mixed.tx, mixed.coins, pool));
  EXPECT_TRUE(got == "bad signature" || got == "public key does not match the coin") << got;
}

TEST(VerifySignatures, SpendsOfOtherVersionsAreNotChecked) {
  Signed s(2);
  // Keeps the value but turns the second coin into version 1, whose spends pass without a
  // signature.
  s.coins[1].output = TxOut{s.coins[1].output.value, 1, Bytes(2, 0)};
  // The signature base covers the version-1 coin too, so input 0 must be signed against it.
  std::vector<TxOut> prev{s.coins[0].output, s.coins[1].output};
  // One key for two inputs: sign_inputs stops at the shorter list, so input 1 is not signed again.
  const std::vector<uint32_t> keys{0};
  sign_inputs(s.tx, s.chain_id, prev, keys);
  // Clears the witness left from the constructor, so that input 1 passes with nothing in it.
  s.tx.witnesses[1] = Witness{};
  WorkerPool pool(1);
  const uint64_t before = chain::signature_checks();
  EXPECT_EQ(input_text(chain::verify_signatures(s.chain_id, s.tx, s.coins, pool)), "");
  // Input 0 alone may reach the signature check.
  EXPECT_EQ(chain::signature_checks() - before, 1u);
}

TEST(SignatureCache, EmptiedWhenItHoldsMoreThanTheLimit) {
  auto filled = [](size_t n) {
    HashSet cache;
    // Room for one more than n, because the test adds another hash at the limit.
    cache.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) {
      Hash256 h;
      for (int b = 0; b < 8; ++b) h.bytes[b] = static_cast<uint8_t>(i >> (8 * b));
      // Writes the counter into the first 8 bytes, lowest byte first, so the n hashes are all
      // different.
      cache.insert(h);
    }
    return cache;
  };
  Hash256 fresh;
  // Cannot match a filled hash, whose last 24 bytes are left zero.
  fresh.bytes.fill(0xEE);
  HashSet at_limit = filled(chain::kSigCacheLimit);
  // The size is tested before inserting and must be above the limit to empty the cache, so from
  // exactly the limit it grows by one.
  chain::remember_signatures(at_limit, fresh);
  EXPECT_EQ(at_limit.size(), chain::kSigCacheLimit + 1);
  chain::remember_signatures(at_limit, fresh);  // already there: the cache is over the limit, so it empties
  // Emptying comes before the insert, so the new hash is the one entry left.
  EXPECT_EQ(at_limit.size(), 1u);
  EXPECT_TRUE(at_limit.contains(fresh));
}

}  // namespace
}  // namespace fenk
