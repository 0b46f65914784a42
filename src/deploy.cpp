/*
 * Works out the state of version-bit deployments and warns when recent blocks signal something
 * this program does not know. deployment_state moves back from a block to the last window
 * boundary, then window by window to a boundary whose state is known, and replays the transitions
 * forward, caching each result by bit and boundary hash. update_upgrade_warning is separate: it
 * only counts versions on the active chain.
 */
#include "src/deploy.h"

#include <string>

namespace fenk {

namespace {

constexpr uint32_t kVersionTopMask = 0xE000'0000;
constexpr uint32_t kVersionTopBits = 0x2000'0000;
constexpr uint32_t kVersionBitsMask = 0x1FFF'FFFF;
constexpr size_t kWarningSpan = 100;
constexpr size_t kWarningCount = 50;

uint32_t bit_mask(uint32_t bit) {
  // Shifting a 32-bit value by 32 or more is undefined, so the range is checked first.
  if (bit >= 32) fatal("deployment bit " + std::to_string(bit) + " is 32 or more");
  return uint32_t{1} << bit;
}

// The one borrow of the deployment cache a state computation holds.
class CacheBorrow {
 public:
  // Holds a reference to the chain's flag and clears it on destruction, so every return path
  // releases the cache. A nested deployment_state call on the same chain would stop the program.
  explicit CacheBorrow(bool& borrowed) : borrowed_(borrowed) {
    if (borrowed_) fatal("deployment cache borrowed twice");
    borrowed_ = true;
  }
  ~CacheBorrow() { borrowed_ = false; }
  CacheBorrow(const CacheBorrow&) = delete;
  CacheBorrow& operator=(const CacheBorrow&) = delete;

 private:
  bool& borrowed_;
};

}  // namespace

namespace chain {

BlockContext block_context(const Chain& chain, const Hash256& hash) {
  const HeaderEntry* e = chain.header_entry(hash);
  if (e == nullptr) fatal("no entry found for key");
  return BlockContext{median_time(chain.recent_times(hash)), e->height, e->header.version, e->header.prev};
}

}  // namespace chain

namespace deploy {

bool signals(uint32_t version, uint8_t bit) {
  // 0x20000004 signals bit 2; 0x60000004 does not, as its top three bits are 011.
  return (version & kVersionTopMask) == kVersionTopBits && (version & bit_mask(bit)) != 0;
}

// The ancestor `steps` blocks below an indexed block.
static Hash256 ancestor(const Chain& chain, Hash256 at, uint32_t steps) {
  // Follows one parent link per step, so the cost grows with `steps`, which must not exceed the
  // height of the starting block.
  for (uint32_t i = 0; i < steps; ++i) {
    const HeaderEntry* e = chain.header_entry(at);
    if (e == nullptr) fatal("no entry found for key");
    at = e->header.prev;
  }
  return at;
}

DeploymentState deployment_state(Chain& chain, const Deployment& deployment, const Hash256& block) {
  CacheBorrow borrow(chain.deployment_cache_borrowed_);
  auto& cache = chain.deployment_cache_;
  const uint32_t bit = deployment.bit;
  // Called for its range check alone, before the bit is used as a cache key.
  bit_mask(bit);
  const uint32_t window = chain.params().deployment_window;
  if (window == 0) fatal("deployment window of the network is 0");
  auto entry = [&](const Hash256& h) -> const HeaderEntry& {
    const HeaderEntry* e = chain.header_entry(h);
    if (e == nullptr) fatal("no entry found for key");
    return *e;
  };
  auto mtp = [&](const Hash256& h) { return chain::median_time(chain.recent_times(h)); };

  // The last block of the previous window.
  Hash256 boundary = block;
  // Boundaries are heights where height + 1 is a multiple of the window. With a window of 100,
  // block 250 goes back 51 blocks to 199, while block 199 is its own boundary.
  const uint32_t back = (entry(block).height + 1) % window;
  for (uint32_t i = 0; i < back; ++i) {
    const HeaderEntry& e = entry(boundary);
    // Reaching height 0 with steps left means that the first window is not complete yet.
    if (e.height == 0) return DeploymentState::Defined;
    boundary = e.header.prev;
  }

  std::vector<Hash256> to_compute;  // newest first
  DeploymentState state = DeploymentState::Defined;
  for (;;) {
    // The key holds a block hash and not a height, so competing branches keep separate results and
    // a change of tip invalidates nothing.
    if (const auto it = cache.find({bit, boundary}); it != cache.end()) {
      state = it->second;
      break;
    }
    const uint32_t height = entry(boundary).height;
    // Before the start time the state is Defined without a look at older windows; caching that
    // lets later walks stop here.
    if (height + 1 < window || mtp(boundary) < deployment.start) {
      cache.insert_or_assign({bit, boundary}, DeploymentState::Defined);
      state = DeploymentState::Defined;
      break;
    }
    to_compute.push_back(boundary);
    // The first boundary has no earlier one to build on. It is already in `to_compute`, so the
    // replay still evaluates it, starting from Defined.
    if (height + 1 == window) {
      state = DeploymentState::Defined;
      break;
    }
    boundary = ancestor(chain, boundary, window);
  }

  // Oldest first, as each state builds on the one before, with at most one transition per window.
  // With a window of 100 and a start time reached between blocks 99 and 199, 199 gives Started,
  // 299 gives LockedIn if its window has enough signals, and 399 gives Active.
  for (auto it = to_compute.rbegin(); it != to_compute.rend(); ++it) {
    const uint64_t m = mtp(*it);
    switch (state) {
      case DeploymentState::Defined:
        // Timeout is tested first, so a deployment whose start and timeout both pass within one
        // window fails without ever being Started.
        if (m >= deployment.timeout) {
          state = DeploymentState::Failed;
        } else if (m >= deployment.start) {
          state = DeploymentState::Started;
        }
        break;
      case DeploymentState::Started: {
        // Counts over the window that ends at this boundary, the boundary block included.
        uint32_t count = 0;
        Hash256 at = *it;
        for (uint32_t i = 0; i < window; ++i) {
          const HeaderEntry& e = entry(at);
          if (signals(e.header.version, deployment.bit)) ++count;
          if (e.height == 0) break;
          at = e.header.prev;
        }
        // The threshold is tested before the timeout, so a window that meets both still locks in.
        if (count >= chain.params().deployment_threshold) {
          state = DeploymentState::LockedIn;
        } else if (m >= deployment.timeout) {
          state = DeploymentState::Failed;
        }
        break;
      }
      case DeploymentState::LockedIn:
        state = DeploymentState::Active;
        break;
      case DeploymentState::Active:
      case DeploymentState::Failed:
        break;
    }
    cache.insert_or_assign({bit, *it}, state);
  }
  return state;
}

std::vector<std::pair<std::string, std::string>> states_at_tip(Chain& chain) {
  std::vector<std::pair<std::string, std::string>> out;
  const Hash256 tip = chain.tip_hash();
  for (const Deployment& d : chain.params().deployments)
    out.emplace_back(d.name, std::string(deployment_state(chain, d, tip).to_string()));
  return out;
}

}  // namespace deploy

void Chain::update_upgrade_warning() {
  uint32_t assigned = 0;
  for (const Deployment& d : params_.deployments) assigned |= bit_mask(d.bit);
  // With only bit 0 assigned, version 0x20000002 counts as unknown below and 0x20000001 does not.
  const uint32_t unknown_bits = kVersionBitsMask & ~assigned;
  if (active_.size() < 2) {
    upgrade_needed_ = false;
    return;
  }
  size_t count = 0;
  // Runs from the tip down through at most 100 blocks and leaves out active_[0]. The warning takes
  // at least 51 counted blocks, so a shorter chain cannot raise it.
  for (size_t h = active_.size() - 1, seen = 0; h > 0 && seen < kWarningSpan; --h, ++seen) {
    const uint32_t version = entry_of(active_[h]).header.version;
    if ((version & kVersionTopMask) != kVersionTopBits || (version & unknown_bits) != 0) ++count;
  }
  upgrade_needed_ = count > kWarningCount;
}

}  // namespace fenk
