/*
 * Builds the parameter sets of the three networks and computes the block subsidy from them. Each
 * network starts from base_params, which builds the genesis block and its hash, and then sets its
 * own names, ports and magic; regtest also overrides several consensus values. Each call returns a
 * fresh copy, so a caller may change its own, as -rpcport does.
 */
#include "src/params.h"

namespace fenk {

std::string_view DeploymentState::to_string() const {
  switch (value_) {
    case Defined:
      return "Defined";
    case Started:
      return "Started";
    case LockedIn:
      return "LockedIn";
    case Active:
      return "Active";
    case Failed:
      return "Failed";
  }
  // Reached only when the stored value is none of the enumerators, which a cast could produce.
  fatal("DeploymentState: unknown state");
}

std::ostream& operator<<(std::ostream& out, DeploymentState s) {
  s.fmt(out);
  return out;
}

namespace params {

Block genesis_block(uint64_t time, uint32_t bits) {
  static_assert(kGenesisText.size() == 95);
  Transaction coinbase;
  coinbase.version = 1;
  coinbase.lock_time = 0;
  coinbase.inputs = {TxIn{OutPoint::null(), TxIn::kSequenceFinal}};
  coinbase.outputs = {TxOut{0, 0, Bytes(32, 0)}};
  coinbase.witnesses = {Witness{{}, Bytes(kGenesisText.begin(), kGenesisText.end())}};

  Block b;
  b.transactions = {std::move(coinbase)};
  b.header.version = 0x20000000;
  b.header.prev = Hash256{};
  // Computed from the finished transaction list, so the coinbase must be complete before this
  // step.
  b.header.merkle_root = types::merkle_root(b.transactions);
  b.header.time = time;
  b.header.bits = bits;
  b.header.nonce = 0;
  return b;
}

}  // namespace params

namespace {

// 2^bits - 1.
U256 all_ones_below(unsigned bits) {
  return (U256(1) << bits) - U256(1);
}

// The fields main and test share; the caller sets what differs.
Params base_params(uint64_t genesis_time, uint32_t genesis_bits) {
  Params p;
  p.genesis = params::genesis_block(genesis_time, genesis_bits);
  // The hash is taken here, so a change to the genesis block after this call would leave it stale.
  p.genesis_hash = p.genesis.header.block_hash();
  p.pow_limit_bits = genesis_bits;
  p.target_spacing = 600;
  p.half_life = 86400;
  p.no_retarget = false;
  p.halving_interval = 200000;
  p.deployment_window = 2016;
  p.deployment_threshold = 1815;
  p.pow_memory_kib = 16384;
  p.pow_limit = all_ones_below(249);
  return p;
}

}  // namespace

Params Params::main() {
  Params p = base_params(1797287400, 0x1e3fffff);
  p.name = "main";
  p.hrp = "fenk";
  p.magic = {0xf9, 0x66, 0x65, 0x34};
  p.p2p_port = 9483;
  p.rpc_port = 9482;
  p.dns_seeds = {"seed1.fenkcoin.org", "seed2.fenkcoin.org"};
  return p;
}

Params Params::test() {
  Params p = base_params(1797287401, 0x2000ffff);
  p.name = "test";
  p.hrp = "tfenk";
  p.magic = {0xfa, 0x74, 0x66, 0x34};
  p.p2p_port = 19483;
  p.rpc_port = 19482;
  p.dns_seeds = {"testseed.fenkcoin.org"};
  return p;
}

Params Params::regtest() {
  Params p = base_params(1797287402, 0x207fffff);
  p.name = "regtest";
  p.hrp = "rfenk";
  p.magic = {0xfb, 0x72, 0x66, 0x6e};
  p.p2p_port = 29483;
  p.rpc_port = 29482;
  // From here on the shared values are replaced: a far higher target limit, less memory, and short
  // windows, with 18 of 20 blocks in place of 1815 of 2016.
  p.pow_limit = all_ones_below(255);
  p.pow_memory_kib = 64;
  p.no_retarget = true;
  p.halving_interval = 150;
  p.deployment_window = 20;
  p.deployment_threshold = 18;
  p.deployments = {Deployment{"testdummy", 0, UINT64_MAX, 1}};
  return p;
}

Amount Params::block_subsidy(uint32_t height) const {
  if (height == 0) return 0;
  if (halving_interval == 0) fatal("Params: halving interval is 0");
  // Height 1 opens the first period: with an interval of 200000, blocks 1 to 200000 give 0
  // halvings and the full 2500000000 units, and block 200001 gives 1 and half of that.
  const uint32_t halvings = (height - 1) / halving_interval;
  // Keeps the shift below 64 bits. The amount is under 2^32, so it has already reached 0 at 32
  // halvings.
  if (halvings >= 64) return 0;
  return Amount{2'500'000'000} >> halvings;
}

}  // namespace fenk
