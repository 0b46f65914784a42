// Mining: the block template the miner's jobs and regtest generation are built on.
#include "src/miner.h"

#include <algorithm>
#include <limits>

#include "src/chain.h"
#include "src/deploy.h"
#include "src/params.h"

namespace fenk {
namespace {

// Only bit 29 is set here; block_template ORs one bit per signalling deployment on top, so a
// deployment on bit 0 gives 0x20000001.
constexpr uint32_t kBaseVersion = 0x2000'0000;

// The coinbase's signature slot: "fenk " and the program's version.
Bytes coinbase_data() {
  Bytes data;
  for (const std::string_view part : {std::string_view("fenk "), params::kProgramVersion})
    data.insert(data.end(), part.begin(), part.end());
  return data;
}

}  // namespace

Block Chain::block_template(const std::array<uint8_t, Address::kProgramSize>& payout) {
  if (active_.empty()) fatal("block template: the active chain is empty");
  const Hash256 tip = active_.back();
  // The chain's blocks occupy heights 0 to size − 1, so the size is the next height: with only one
  // block active the template is for height 1.
  const uint32_t height = static_cast<uint32_t>(active_.size());
  const uint64_t median = chain::median_time(recent_times(tip));
  // Guards the median + 1 used for the header time below, which would otherwise wrap to 0.
  if (median == std::numeric_limits<uint64_t>::max()) fatal("block template: median time past at its limit");

  BlockSelection chosen = mempool.select_for_block(height, median);

  Transaction coinbase;
  coinbase.version = 1;
  coinbase.inputs.push_back(TxIn{OutPoint::null(), TxIn::kSequenceFinal});
  Amount value = 0;
  if (__builtin_add_overflow(params_.block_subsidy(height), chosen.fees, &value))
    fatal("block template: subsidy and fees overflow");
  coinbase.outputs.push_back(TxOut{value, 0, Bytes(payout.begin(), payout.end())});
  coinbase.witnesses.push_back(Witness{Bytes(), coinbase_data()});
  // Coinbases with equal value and payout differ only here, so without the height two blocks could
  // carry identical ones.
  coinbase.lock_time = height;

  Block block;
  block.transactions.reserve(chosen.txs.size() + 1);
  block.transactions.push_back(std::move(coinbase));
  for (Transaction& tx : chosen.txs) block.transactions.push_back(std::move(tx));

  block.header.version = kBaseVersion;
  for (const Deployment& d : params_.deployments) {
    const DeploymentState state = deploy::deployment_state(*this, d, tip);
    if (state == DeploymentState::Started || state == DeploymentState::LockedIn) block.header.version |= 1u << d.bit;
  }
  block.header.prev = tip;
  block.header.merkle_root = types::merkle_root(block.transactions);
  // Strictly above the median even when the clock lags: median 1000 with clock 990 gives 1001,
  // with clock 1005 gives 1005.
  block.header.time = std::max(clock_->unix_seconds(), median + 1);
  block.header.bits = next_bits();
  block.header.nonce = 0;
  return block;
}

}  // namespace fenk
