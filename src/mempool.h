// The memory pool of unconfirmed transactions.
#pragma once

namespace fenk {

// Unconfirmed transactions waiting for a block. Guarded by the chain lock.
class Mempool {};

}  // namespace fenk
