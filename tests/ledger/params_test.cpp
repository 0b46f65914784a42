/*
 * Pins the settings of the main, test and regtest networks to literal values, so that an
 * unintended change to a checked field fails here. The genesis blocks are checked by hash, against
 * literals and the shared vector file, and main's block also field by field. Two further tests use
 * values that follow from the settings: the signature base, which takes the genesis hash as its
 * chain id, and the block subsidy by height. The tests share no changing state, so their order
 * does not matter.
 */
#include "src/params.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/ledger/ledger_fixtures.h"

namespace fenk {
namespace {

// Pairs a network with its expected hash as text, so the expectation is not computed by the code
// under test.
struct NetworkCase {
  Params params;
  std::string genesis_hash;  // golden; computed once by an independent encoder in Python
};

std::vector<NetworkCase> networks() {
  return {
      {Params::main(), "d243d9ed069b409fc8589dcb8a40a07e5ab60964495cc5675d0d79034fa4d635"},
      {Params::test(), "bc8fd60779f494998fcd20994a8c355eb941c191392d770c87de948ca0953b9f"},
      {Params::regtest(), "5028b78ac508d715ffc1ce0a434bd4c65505c7372063329f15d80d28b690bba4"},
  };
}

TEST(Params, GenesisHashesAreGolden) {
  for (const NetworkCase& n : networks()) {
    SCOPED_TRACE(n.params.name);
    EXPECT_EQ(n.params.genesis_hash.to_hex(), n.genesis_hash);
    // The stored hash must be that of the stored header, so neither can be changed alone.
    EXPECT_EQ(n.params.genesis_hash, n.params.genesis.header.block_hash());
    EXPECT_EQ(n.params.genesis.header.bits, n.params.pow_limit_bits);
  }
  // The same values from the independent encoder's vector file.
  size_t seen = 0;
  for (const auto& l : testing_ledger::read_vector_lines("ledger_hashes.txt")) {
    if (l[0] != "genesis") continue;
    for (const NetworkCase& n : networks()) {
      // Vector lines are matched by network name, so their order in the file is free.
      if (n.params.name == l[1]) {
        EXPECT_EQ(n.genesis_hash, l[2]);
        ++seen;
      }
    }
  }
  // A missing file line or a renamed network would skip the comparison above; the count turns that
  // into a failure.
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(types::merkle_root(Params::main().genesis.transactions).to_hex(),
            "9404b05305b8bc814d959a2f3cd17c247ac912e23c6929342c2e5d003d977a32");
}

TEST(Params, GenesisBlockShape) {
  const Params main = Params::main();
  // A reference into the local copy `main`, which must outlive it.
  const Block& g = main.genesis;
  EXPECT_EQ(g.header.version, 0x20000000u);
  EXPECT_TRUE(g.header.prev.is_null());
  EXPECT_EQ(g.header.nonce, 0u);
  EXPECT_EQ(g.header.time, 1797287400u);
  // An ASSERT, because the next line indexes the first transaction.
  ASSERT_EQ(g.transactions.size(), 1u);
  const Transaction& cb = g.transactions[0];
  EXPECT_TRUE(cb.is_coinbase());
  EXPECT_EQ(cb.version, 1u);
  EXPECT_EQ(cb.lock_time, 0u);
  EXPECT_EQ(cb.inputs[0].sequence, 0xFFFFFFFFu);
  ASSERT_EQ(cb.outputs.size(), 1u);
  // The only output has amount 0 and 32 zero bytes, which agrees with the subsidy of 0 at height
  // 0.
  EXPECT_EQ(cb.outputs[0], (TxOut{0, 0, Bytes(32, 0)}));
  ASSERT_EQ(cb.witnesses.size(), 1u);
  EXPECT_TRUE(cb.witnesses[0].public_key.empty());
  // The coinbase has no key to sign with; the signature field of its witness carries free text
  // instead.
  const std::string text(cb.witnesses[0].signature.begin(), cb.witnesses[0].signature.end());
  EXPECT_EQ(text, "fenk 14/Dec/2026 drand 6728546 f7705d654bcfa04c97e90c4e4a3b3081a6d111b5514d520a3e91ea56bb56ff2a");
  EXPECT_EQ(text.size(), 95u);
  EXPECT_EQ(g.header.merkle_root, types::merkle_root(g.transactions));
  // The block round-trips through its encoding.
  EXPECT_EQ(*Block::from_bytes(g.to_bytes()), g);

  // The three genesis blocks differ only in header time and bits.
  for (const Params& other : {Params::test(), Params::regtest()}) {
    EXPECT_EQ(other.genesis.transactions, g.transactions);
    BlockHeader h = other.genesis.header;
    // Sets the two fields that may differ to main's values and then compares whole headers, so a
    // difference in a third field fails.
    h.time = g.header.time;
    h.bits = g.header.bits;
    EXPECT_EQ(h, g.header);
    EXPECT_NE(other.genesis_hash, main.genesis_hash);
  }
  // The arguments are time and bits: test starts one second after main and has its own bits.
  EXPECT_EQ(params::genesis_block(1797287401, 0x2000ffff), Params::test().genesis);
}

TEST(Params, FieldValues) {
  const Params m = Params::main(), t = Params::test(), r = Params::regtest();
  EXPECT_EQ(m.name, "main");
  EXPECT_EQ(t.name, "test");
  EXPECT_EQ(r.name, "regtest");
  EXPECT_EQ(m.hrp, "fenk");
  EXPECT_EQ(t.hrp, "tfenk");
  EXPECT_EQ(r.hrp, "rfenk");
  EXPECT_EQ(m.magic, (std::array<uint8_t, 4>{0xf9, 0x66, 0x65, 0x34}));
  EXPECT_EQ(t.magic, (std::array<uint8_t, 4>{0xfa, 0x74, 0x66, 0x34}));
  EXPECT_EQ(r.magic, (std::array<uint8_t, 4>{0xfb, 0x72, 0x66, 0x6e}));
  EXPECT_EQ(m.p2p_port, 9483);
  EXPECT_EQ(m.rpc_port, 9482);
  EXPECT_EQ(t.p2p_port, 19483);
  EXPECT_EQ(t.rpc_port, 19482);
  EXPECT_EQ(r.p2p_port, 29483);
  EXPECT_EQ(r.rpc_port, 29482);
  EXPECT_EQ(m.pow_limit_bits, 0x1e3fffffu);
  EXPECT_EQ(t.pow_limit_bits, 0x2000ffffu);
  EXPECT_EQ(r.pow_limit_bits, 0x207fffffu);
  // Shifting 1 to bit 249 and subtracting 1 sets the 249 bits below it. Main and test share this
  // limit although their pow_limit_bits differ.
  const U256 lim249 = (U256(1) << 249) - U256(1);
  EXPECT_EQ(m.pow_limit, lim249);
  EXPECT_EQ(t.pow_limit, lim249);
  EXPECT_EQ(r.pow_limit, (U256(1) << 255) - U256(1));
  EXPECT_EQ(r.pow_limit.bit_length(), 255u);
  EXPECT_EQ(m.pow_memory_kib, 16384u);
  EXPECT_EQ(t.pow_memory_kib, 16384u);
  EXPECT_EQ(r.pow_memory_kib, 64u);
  // These values are common to all three networks. The half-life equals 144 target spacings, as
  // 86400 / 600 = 144.
  for (const Params* p : {&m, &t, &r}) {
    EXPECT_EQ(p->target_spacing, 600u);
    EXPECT_EQ(p->half_life, 86400u);
    EXPECT_TRUE(p->checkpoints.empty());
  }
  EXPECT_FALSE(m.no_retarget);
  EXPECT_FALSE(t.no_retarget);
  // Regtest alone sets this flag.
  EXPECT_TRUE(r.no_retarget);
  EXPECT_EQ(m.halving_interval, 200000u);
  EXPECT_EQ(t.halving_interval, 200000u);
  EXPECT_EQ(r.halving_interval, 150u);
  EXPECT_EQ(m.deployment_window, 2016u);
  // The threshold is 90 percent of the window, rounded up: 0.9 * 2016 = 1814.4 gives 1815. On
  // regtest 18 of 20 is exactly 90 percent.
  EXPECT_EQ(m.deployment_threshold, 1815u);
  EXPECT_EQ(t.deployment_window, 2016u);
  EXPECT_EQ(t.deployment_threshold, 1815u);
  EXPECT_EQ(r.deployment_window, 20u);
  EXPECT_EQ(r.deployment_threshold, 18u);
  EXPECT_EQ(m.dns_seeds, (std::vector<std::string>{"seed1.fenkcoin.org", "seed2.fenkcoin.org"}));
  EXPECT_EQ(t.dns_seeds, (std::vector<std::string>{"testseed.fenkcoin.org"}));
  EXPECT_TRUE(r.dns_seeds.empty());
  EXPECT_TRUE(m.deployments.empty());
  EXPECT_TRUE(t.deployments.empty());
  // Stops the test before the element is read if the list is empty.
  ASSERT_EQ(r.deployments.size(), 1u);
  EXPECT_EQ(r.deployments[0].name, "testdummy");
  EXPECT_EQ(r.deployments[0].bit, 1);
  EXPECT_EQ(r.deployments[0].start, 0u);
  // With start 0 and the largest possible timeout, the range of this deployment is as wide as the
  // type allows.
  EXPECT_EQ(r.deployments[0].timeout, UINT64_MAX);
}

TEST(Params, SignatureBaseDiffersBetweenNetworks) {
  // The chain id is the genesis hash, so a signature made for one network is void on another.
  Transaction tx;
  tx.inputs = {TxIn{OutPoint{Params::main().genesis_hash, 0}, 0}};
  tx.outputs = {TxOut{kCoin, 0, Bytes(28, 1)}};
  // One spent output for the one input. The transaction has no witnesses, as the base is computed
  // without them.
  const std::vector<TxOut> spent = {TxOut{2 * kCoin, 0, Bytes(28, 2)}};
  // The three calls differ only in the genesis hash, so a different result can come only from it.
  const Hash256 main_base = tx.sighash_base(Params::main().genesis_hash, spent);
  EXPECT_NE(main_base, tx.sighash_base(Params::test().genesis_hash, spent));
  EXPECT_NE(main_base, tx.sighash_base(Params::regtest().genesis_hash, spent));
}

TEST(Params, BlockSubsidy) {
  const Params m = Params::main(), r = Params::regtest();
  // Heights around the edges of the halvings. Height 0 pays nothing, and the first interval runs
  // from 1 to 200,000, so the number of halvings is (height - 1) / 200,000. At 6,200,000 that is
  // 30, and 2,500,000,000 >> 30 = 2; one block later it is 31 and gives 1. After 32 halvings
  // nothing is left. UINT32_MAX means over 21,000 halvings, far more than a 64-bit shift allows,
  // and must still give 0.
  const std::vector<std::pair<uint32_t, Amount>> main_cases = {
      {0, 0},         {1, 2'500'000'000}, {200'000, 2'500'000'000}, {200'001, 1'250'000'000}, {6'200'000, 2},
      {6'200'001, 1}, {6'400'000, 1},     {6'400'001, 0},           {UINT32_MAX, 0},
  };
  for (const auto& [h, s] : main_cases) EXPECT_EQ(m.block_subsidy(h), s) << "main height " << h;
  // Regtest halves after 150 blocks, with the same edge: 150 still pays in full and 151 half.
  EXPECT_EQ(r.block_subsidy(150), 2'500'000'000u);
  EXPECT_EQ(r.block_subsidy(151), 1'250'000'000u);

  // The sum of all subsidies on main stays below the money limit.
  Amount total = 0;
  // Adds up the intervals without calling block_subsidy. Stopping at 64 keeps the shift defined
  // for a 64-bit amount, and the terms are already 0 from s = 32 on. Rounding down at each halving
  // leaves the total 2,200,000 units below the limit.
  for (uint32_t s = 0; s < 64; ++s) total += (Amount{2'500'000'000} >> s) * m.halving_interval;
  EXPECT_EQ(total, 999'999'997'800'000u);
  EXPECT_LT(total, kMaxMoney);
  // The first two intervals, computed through block_subsidy: 500 plus 250 trillion units, or
  // 7,500,000 coins.
  EXPECT_EQ(m.block_subsidy(1) * m.halving_interval + m.block_subsidy(200'001) * m.halving_interval,
            750'000'000'000'000u);
}

TEST(DeploymentState, DisplayTextIsTheStateName) {
  const std::vector<std::pair<DeploymentState, std::string>> cases = {
      {DeploymentState::Defined, "Defined"},   {DeploymentState::Started, "Started"},
      {DeploymentState::LockedIn, "LockedIn"}, {DeploymentState::Active, "Active"},
      {DeploymentState::Failed, "Failed"},
  };
  // to_string and fmt are separate ways to the same text, so both are compared for each state.
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(state.to_string(), text);
    std::ostringstream s;
    state.fmt(s);
    EXPECT_EQ(s.str(), text);
  }
  // Pins the numbers at both ends of the list of states; those between are not checked here.
  EXPECT_EQ(static_cast<int>(DeploymentState::Defined), 0);
  EXPECT_EQ(static_cast<int>(DeploymentState::Failed), 4);
}

}  // namespace
}  // namespace fenk
