// Version-bit deployments: the state of each deployment per window of blocks, decided at the last
// block of the window before, from the median time past and the count of signalling blocks.
// Every function here is called with the chain lock held.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/chain.h"
#include "src/params.h"
#include "src/types.h"

namespace fenk::deploy {

// Whether a block version signals the bit: top three bits 001 and the bit set. Requires: bit < 32.
bool signals(uint32_t version, uint8_t bit);

// The state of the deployment for the block after the indexed block `block`. Results per window boundary
// are kept in the chain's deployment cache, which this borrows for the whole computation. A deployment bit
// of 32 or more stops the program.
DeploymentState deployment_state(Chain& chain, const Deployment& deployment, const Hash256& block);

// For each deployment of the network, in list order: its name and the display text of its state for the
// block after the active tip.
std::vector<std::pair<std::string, std::string>> states_at_tip(Chain& chain);

}  // namespace fenk::deploy
