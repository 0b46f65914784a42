// Chain activation: moving the active chain to the best candidate tip.
#include "src/chain.h"

namespace fenk {

// Connecting stored blocks is not built yet: the tip stays where the stored "tip" row puts it.
Result<bool, ChainError> Chain::activate_best_chain() { return false; }

}  // namespace fenk
