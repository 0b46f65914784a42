// The parameters of the three networks (main, test, regtest): names, ports, message magic, address
// prefix, genesis block, proof-of-work settings, subsidy schedule, deployments and DNS seeds.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/u256.h"
#include "src/types.h"

namespace fenk {

// A version-bit deployment.
struct Deployment {
  std::string name;
  uint64_t start = 0;    // median block time from which it may start
  uint64_t timeout = 0;  // median block time at which it fails unless locked in
  uint8_t bit = 0;       // version bit that signals it; below 32
};

// The state of a deployment for a block. Usable as its enumerators: DeploymentState::Active.
class DeploymentState {
 public:
  enum Value : uint8_t { Defined = 0, Started = 1, LockedIn = 2, Active = 3, Failed = 4 };

  constexpr DeploymentState(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // The display text, equal to the state's name ("Defined", ..., "Failed"); a static text.
  std::string_view to_string() const;
  // Writes the display text.
  void fmt(std::ostream& out) const { out << to_string(); }

 private:
  Value value_;
};

std::ostream& operator<<(std::ostream& out, DeploymentState s);

// A block that a chain must contain.
struct Checkpoint {
  uint32_t height = 0;
  std::string hash;  // the expected block hash in its 64-digit text form
};

struct Params {
  std::string name;  // "main", "test", "regtest"
  std::string hrp;   // address prefix
  Block genesis;
  Hash256 genesis_hash;            // block hash of genesis.header; also the chain id of every signature
  std::array<uint8_t, 4> magic{};  // in frame order
  uint16_t p2p_port = 0;
  uint16_t rpc_port = 0;
  U256 pow_limit;                 // largest target any block may have
  uint32_t pow_limit_bits = 0;    // the genesis bits: the reference target of the difficulty rule
  uint32_t pow_memory_kib = 0;    // Argon2id memory of the proof of work
  uint64_t target_spacing = 0;    // seconds between blocks
  uint64_t half_life = 0;         // seconds behind schedule that double the target
  bool no_retarget = false;       // every block carries the compact form of pow_limit
  uint32_t halving_interval = 0;  // blocks per subsidy halving; never 0
  uint32_t deployment_window = 0;
  uint32_t deployment_threshold = 0;
  std::vector<std::string> dns_seeds;  // resolved in list order
  std::vector<Checkpoint> checkpoints;
  std::vector<Deployment> deployments;

  static Params main();
  static Params test();
  static Params regtest();

  // The new coins the coinbase at `height` may claim: 0 at height 0, else 25 coins halved every
  // halving_interval blocks from height 1, 0 once the shift reaches 64.
  Amount block_subsidy(uint32_t height) const;
};

namespace params {

// The 95-byte text carried in the genesis coinbase's signature place, the same on every network.
inline constexpr std::string_view kGenesisText =
    "fenk 14/Dec/2026 drand 6728546 f7705d654bcfa04c97e90c4e4a3b3081a6d111b5514d520a3e91ea56bb56ff2a";

// The program's version: the one version text of the user agent, the banner and the RPC replies.
inline constexpr std::string_view kProgramVersion = "0.5.9";

// The genesis block with this header time and bits: one coinbase paying 0 to 32 zero bytes,
// version 0x20000000, null parent, nonce 0. Built, not mined.
Block genesis_block(uint64_t time, uint32_t bits);

}  // namespace params
}  // namespace fenk
