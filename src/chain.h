// The chain state: the error type of every chain and memory-pool operation, the records of chain.db,
// the in-memory header index with the active and best-header chains, opening and flushing the chain
// database, header acceptance, block linking, the synchronisation test and the queries of peers and RPC.
//
// A Chain takes no lock of its own: every member is called with the chain lock held by the caller, which
// guards the chain and its memory pool together. The chain reads time only from its Clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/crypto.h"
#include "src/lib/u256.h"
#include "src/lib/worker_pool.h"
#include "src/mempool.h"
#include "src/params.h"
#include "src/platform/clock.h"
#include "src/result.h"
#include "src/ser.h"
#include "src/types.h"
#include "tolv/src/db.h"
#include "tolv/src/error.h"
#include "tolv/src/transactions.h"

namespace fenk {

// The failure of a chain or memory-pool operation. Callers act on the kind and show to_string().
class ChainError {
 public:
  enum class Kind : uint8_t {
    Invalid,        // breaks a consensus rule: "invalid: {message}"
    Rejected,       // refused by policy or not acceptable now: the message alone
    UnknownParent,  // "parent block not known"
    MissingInputs,  // "inputs missing or already spent"
    AlreadyKnown,   // "already known"
    Storage,        // the chain database failed or a stored row did not decode: "database error: {message}"
  };

  // An empty Storage error; results default-construct their error.
  ChainError() = default;

  static ChainError invalid(std::string message) { return ChainError(Kind::Invalid, std::move(message)); }
  static ChainError rejected(std::string message) { return ChainError(Kind::Rejected, std::move(message)); }
  static ChainError unknown_parent() { return ChainError(Kind::UnknownParent, {}); }
  static ChainError missing_inputs() { return ChainError(Kind::MissingInputs, {}); }
  static ChainError already_known() { return ChainError(Kind::AlreadyKnown, {}); }
  static ChainError storage(std::string message) { return ChainError(Kind::Storage, std::move(message)); }

  // The only ways engine and decoder failures enter: each becomes Storage with the failure's own text.
  static ChainError from_table_error(const tolv::TableError& e);
  static ChainError from_storage_error(const tolv::StorageError& e);
  // "Transaction still in use", or the wrapped storage error's text.
  static ChainError from_transaction_error(const tolv::TransactionError& e);
  // "decode error: " and the decoder's message.
  static ChainError from_decode_error(const DecodeError& e);
  // The engine's refusal of Durability::None.
  static ChainError durability_refused();

  Kind kind() const { return kind_; }
  // The payload of Invalid, Rejected and Storage; empty for the other kinds.
  const std::string& message() const { return message_; }
  // The display text, the only rendering of the error.
  std::string to_string() const;

  friend bool operator==(const ChainError&, const ChainError&) = default;

 private:
  ChainError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::Storage;
  std::string message_;
};

// Status bits of a header, kept in the "headers" rows and the index. Bits are only ever added.
using HeaderStatus = std::uint8_t;
namespace header_status {
inline constexpr HeaderStatus DATA = 1;     // the block's data is stored
inline constexpr HeaderStatus INVALID = 2;  // the block or an ancestor is invalid
inline constexpr HeaderStatus ON_TIME = 4;  // the data was stored less than 7,200 s after the block's time
}  // namespace header_status

// The value of a "headers" row: the 88-byte header, height u32 little-endian, status byte (93 bytes).
struct HeaderRecord {
  static constexpr size_t kSize = BlockHeader::kSize + 5;

  BlockHeader header;
  uint32_t height = 0;
  HeaderStatus status = 0;

  std::array<uint8_t, kSize> to_bytes() const;
  // Bytes after the status byte are ignored; fewer than 93 bytes fail ("unexpected end of data").
  static DecodeResult<HeaderRecord> decode(ByteSpan bytes);

  friend bool operator==(const HeaderRecord&, const HeaderRecord&) = default;
};

// The key of a "coins" row: txid in stored order, then the output index big-endian.
using CoinsKey = std::array<uint8_t, 36>;

// The coins a connected block spent, in spending order: the value of an "undo" row, each coin's key
// followed by its encoding, with no count.
struct BlockUndo {
  struct Spent {
    CoinsKey key;
    Coin coin;
    friend bool operator==(const Spent&, const Spent&) = default;
  };
  std::vector<Spent> spent;

  void encode(Bytes& out) const;
  Bytes to_bytes() const;
  // Fewer than 36 bytes left where a key starts fail with "unexpected end of data".
  static DecodeResult<BlockUndo> from_bytes(ByteSpan bytes);

  friend bool operator==(const BlockUndo&, const BlockUndo&) = default;
};

// One header of the index.
struct HeaderEntry {
  U256 chain_work;         // work of this block and all its ancestors, saturating at 2^256 - 1
  BlockHeader header;
  uint64_t anchor_time = 0;  // time of the height-1 block of this branch: the difficulty anchor
  uint64_t sequence = 0;     // insertion number; orders entries of equal work
  uint32_t height = 0;
  HeaderStatus status = 0;
  bool linked = false;  // this block's data and all its ancestors' data are stored; never cleared
};

using HeaderIndex = std::unordered_map<Hash256, HeaderEntry, crypto::KeyedHash>;
using HashSet = std::unordered_set<Hash256, crypto::KeyedHash>;

// The kinds of commit the chain makes, as its commit log records them.
enum class CommitKind : uint8_t { Open, Headers, BlockData, ActivationStep, MarkInvalid, Flush };

struct CommitRecord {
  CommitKind kind;
  tolv::Durability durability;
  bool ok;  // false when the commit failed
  friend bool operator==(const CommitRecord&, const CommitRecord&) = default;
};

// Where the chain records its commits when asked to (tests and diagnostics).
struct CommitLog {
  std::vector<CommitRecord> records;
};

struct ChainOptions {
  // The only source of time of the chain; null: the system clock.
  std::shared_ptr<const platform::Clock> clock;
  // Used instead of the file at the path when set (tests).
  std::unique_ptr<tolv::StorageBackend> backend;
  // Receives a record of every commit when set.
  std::shared_ptr<CommitLog> commit_log;
  // Where signatures are checked; null: WorkerPool::process(). Must outlive the chain.
  WorkerPool* workers = nullptr;
  // Receives each line "block {hash} is invalid: {reason}\n" of chain activation; null: standard error.
  std::function<void(std::string_view)> invalid_block_sink;
};

// What the deployment rules read of an indexed block.
struct BlockContext {
  uint64_t median_time_past = 0;
  uint32_t height = 0;
  uint32_t version = 0;
  Hash256 prev;
};

struct ChainTestAccess;
class Chain;
namespace chain {
struct PreparedBlock;
class Activation;
}  // namespace chain

namespace deploy {
// See src/deploy.h; a friend of Chain, whose deployment cache it borrows.
DeploymentState deployment_state(Chain& chain, const Deployment& deployment, const Hash256& block);
}

// The chain state. Invariants: every entry but the genesis block's has its parent indexed and entries
// are never removed; position h of `active` and `best_headers` holds an indexed entry of height h and each
// list is a chain; an entry whose parent is INVALID is INVALID itself; `active` is never empty.
class Chain {
 public:
  // Blocks dated more than this many seconds past the clock are refused; data stored earlier than this
  // after the block's time is on time.
  static constexpr uint64_t kMaxFutureSeconds = 7'200;
  // Depth of an on-time active block below which no branch may fork.
  static constexpr uint32_t kFinalDepth = 100;

  // Opens or creates chain.db at `path` (or over options.backend) for the network; the error is a text to
  // show the user.
  static Result<std::unique_ptr<Chain>, std::string> open(Params params, const std::filesystem::path& path,
                                                          ChainOptions options = {});

  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  ~Chain();

  // --- records of chain.db ---------------------------------------------------------------------------------
  // Each read begins its own read transaction and ends it, with its tables, before returning.
  // A copy of the block's stored bytes, or none.
  Result<std::optional<Bytes>, ChainError> read_block_bytes(const Hash256& hash);
  // The stored block decoded, or none.
  Result<std::optional<Block>, ChainError> read_block(const Hash256& hash);
  // The unspent coin of the outpoint, or none.
  Result<std::optional<Coin>, ChainError> read_coin(const OutPoint& outpoint);
  // One durable empty commit: every earlier commit made without durability reaches stable storage.
  Result<void, ChainError> flush();
  // Closes chain.db cleanly; nothing of the chain may be used afterwards. Requires: no write
  // transaction is live on this thread.
  void close();

  // --- header index ---------------------------------------------------------------------------------------
  // Null when the hash is not indexed. Valid until the index changes.
  const HeaderEntry* header_entry(const Hash256& hash) const;
  // Indexed and INVALID; false when not indexed.
  bool is_invalid(const Hash256& hash) const;
  bool is_in_active_chain(const Hash256& hash) const;
  const HeaderEntry& tip_entry() const;
  const Hash256& tip_hash() const { return active_.back(); }
  // The best header's entry (the end of best_headers).
  const HeaderEntry& best_header_entry() const;

  // Adds a header. Requires: its parent is indexed (unless it is the genesis block).
  void insert_header(const Hash256& hash, const BlockHeader& header, HeaderStatus status);
  // The reorganisation guard: whether a branch ending at the indexed `hash` may not replace the active chain.
  bool is_held_back(const Hash256& hash) const;
  // Recomputes the best header and the candidate set from the whole index.
  void rebuild_candidates();
  // Drops the candidates with at most `work` chain work.
  void prune_candidates(const U256& work);
  // The held-back header still has more work than the tip, is not active and not INVALID.
  bool is_contested() const;
  // Marks the indexed block and, in memory, its indexed descendants INVALID; rewrites the block's row
  // durably, then rebuilds the candidates. On a storage failure the marks in memory stay.
  Result<void, ChainError> mark_invalid(const Hash256& hash);
  // The times of the indexed block and up to 10 ancestors, oldest first.
  std::vector<uint64_t> recent_times(const Hash256& hash) const;

  // --- header acceptance ------------------------------------------------------------------------------------
  // The headers of the list (in chain order) that are not indexed yet, with their hashes, or the first
  // rule they break. Reads only the clock. Proof of work is not tested here.
  Result<std::vector<std::pair<Hash256, BlockHeader>>, ChainError> check_headers(
      const std::vector<BlockHeader>& headers) const;
  // check_headers, then stores the new headers (one commit without durability) and indexes them.
  // Requires: the caller has tested the proof of work of every header; the chain never does.
  Result<void, ChainError> accept_headers(const std::vector<BlockHeader>& headers);

  // --- block linking and sync state ---------------------------------------------------------------------------
  // Links the indexed block whose data was just stored (status has DATA) and every descendant waiting for it.
  void link_block_data(const Hash256& hash);
  // Out of initial download: the best header is no more than 2 above the tip or has no more work, or no
  // block data arrived for more than 180 s.
  bool is_synced() const;
  // Indexed with at least the tip's chain work.
  bool has_tip_work(const Hash256& hash) const;
  // The bits required of the block after the tip.
  uint32_t next_bits() const;

  // --- queries -----------------------------------------------------------------------------------------------
  // Hashes of the best-header chain, newest first, spaced exponentially, ending with the genesis hash.
  std::vector<Hash256> locator() const;
  // Active headers after the first active hash of `locator` (from height 1 when none), at most `limit`.
  std::vector<BlockHeader> headers_after_locator(const std::vector<Hash256>& locator, size_t limit) const;
  // Up to 16 blocks without data between the active chain and `hash`, oldest first; none when the gap is
  // wider, or the hash is unknown, invalid, held back or without more work than the tip.
  std::vector<Hash256> blocks_to_fetch(const Hash256& hash) const;
  // (height, hash) of the best-header chain at heights start .. start + count - 1 lacking data.
  std::vector<std::pair<uint32_t, Hash256>> blocks_missing_data(uint32_t start, uint32_t count) const;
  // Hashes per second over the last `blocks` active blocks; 0.0 with fewer than 3 active blocks.
  double network_hash_rate(uint32_t blocks) const;

  // --- chain activation and block acceptance ---------------------------------------------------------------
  // Moves the active chain toward the best candidate in steps of one write transaction each; true when a
  // step was committed (the tip changed). An error ends activation at the last committed step, so the tip
  // may have moved although an error is returned: callers that must know compare tips before and after.
  Result<bool, ChainError> activate_best_chain();
  // Checks and stores the data of a block whose header is indexed, links it and activates; whether the tip
  // changed. Both activation's error and Invalid "block failed validation" (this block failed while being
  // connected) may come after committed steps that moved the tip: callers compare tips before and after.
  // `encoding` is stored as the block's bytes. Requires: it is the block's encoding (what
  // Block::to_bytes gives), such as the bytes the block was decoded from; it is not kept after the call.
  Result<bool, ChainError> process_block(Block block, ByteSpan encoding);
  // The same for a block at hand without its bytes: it is encoded once here.
  Result<bool, ChainError> process_block(Block block);

  // --- coin set statistics ----------------------------------------------------------------------------------
  // (count, total value) of the "coins" rows of the last commit; a total beyond 64 bits is Storage
  // "coin total out of range", the rows being untrusted.
  Result<std::pair<uint64_t, Amount>, ChainError> coin_stats();

  // --- memory pool acceptance -------------------------------------------------------------------------------
  // Checks the transaction against every consensus rule for the next block, the relay policy and the
  // pool's limits, then adds it (trimming the pool); its txid, or the refusal. A refusal before the
  // signatures are recorded leaves the pool and the signature cache unchanged.
  Result<Hash256, ChainError> accept_to_mempool(Transaction tx);
  // Offers a copy of each transaction in order; keeps, in order, exactly those refused with MissingInputs.
  void reoffer_pass(std::vector<Transaction>& txs);
  // Removes, with descendants, the pool entries older than Mempool::kMaxAge by the chain's clock.
  void expire_mempool();

  // --- block template ---------------------------------------------------------------------------------------
  // A block on the active tip that lacks only a nonce meeting its bits: the coinbase paying the subsidy and
  // the chosen pool transactions' fees to a version-0 output of `payout`, then those transactions
  // (Mempool::select_for_block); header version with the bits of started and locked-in deployments, time
  // from the chain's clock but after the tip's median time past, nonce 0. An independent copy.
  Block block_template(const std::array<uint8_t, Address::kProgramSize>& payout);

  // --- deployments ------------------------------------------------------------------------------------------
  // Recomputes upgrade_needed from the versions of the last 100 active blocks.
  void update_upgrade_warning();

  const Params& params() const { return params_; }
  const platform::Clock& clock() const { return *clock_; }
  WorkerPool& workers() const { return *workers_; }
  const std::vector<Hash256>& active() const { return active_; }
  // The active chain holds the genesis block at least, so its length minus one is the tip height.
  uint32_t tip_height() const { return static_cast<uint32_t>(active_.size() - 1); }
  const std::vector<Hash256>& best_headers() const { return best_headers_; }
  const HashSet& candidates() const { return candidates_; }
  const std::optional<Hash256>& held_back() const { return held_back_; }
  bool upgrade_needed() const { return upgrade_needed_; }
  uint32_t non_durable_commits() const { return non_durable_commits_; }
  uint64_t last_block_data() const { return last_block_data_; }

  // The memory pool, guarded by the chain lock.
  Mempool mempool;
  // Wtxids of transactions whose signatures were found valid: the pool adds, block connection removes.
  HashSet sig_cache;

 private:
  friend struct ChainTestAccess;
  friend class chain::Activation;
  friend DeploymentState deploy::deployment_state(Chain& chain, const Deployment& deployment, const Hash256& block);

  using DeploymentCache = std::unordered_map<std::pair<uint32_t, Hash256>, DeploymentState, crypto::KeyedHash>;

  Chain(Params params, tolv::Database db, ChainOptions& options);

  // The entry of a hash the index must hold; stops the program otherwise.
  const HeaderEntry& entry_of(const Hash256& hash) const;
  HeaderEntry& entry_of(const Hash256& hash);
  // Commits through the one commit wrapper, recording the commit; an engine failure becomes Storage.
  Result<void, ChainError> commit(tolv::WriteTransaction&& txn, CommitKind kind);
  // The open's durable write transaction: tables, a foreign genesis cleared, genesis rows, the format.
  Result<void, ChainError> prepare_tables();
  // The open's read of every header row and the tip, then the index, best-header and active chains.
  Result<void, ChainError> load_index();
  // Writes the header rows of accepted headers.
  Result<void, ChainError> store_headers(const std::vector<std::pair<Hash256, BlockHeader>>& headers,
                                         uint32_t first_height);
  // The final-depth rule for a first new header whose parent is `parent`.
  bool forks_below_final_depth(const Hash256& parent) const;
  // Activation with `given`, a block process_block has decoded and hashed, used instead of its stored copy.
  Result<bool, ChainError> activate(const chain::PreparedBlock* given);
  // Stores a checked block's data and its header row with `status`, without durability.
  Result<void, ChainError> store_block_data(const chain::PreparedBlock& block, ByteSpan encoding, HeaderStatus status);
  // Writes a line through the invalid-block sink.
  void report_invalid_block(const Hash256& hash, const ChainError& error) const;

  Params params_;
  std::shared_ptr<const platform::Clock> clock_;
  std::shared_ptr<CommitLog> commit_log_;  // may be null
  WorkerPool* workers_;                     // never null
  std::function<void(std::string_view)> invalid_block_sink_;  // empty: standard error
  std::vector<Hash256> active_;
  std::vector<Hash256> best_headers_;
  uint64_t last_block_data_ = 0;  // monotonic nanoseconds of the last stored block data (the open at first)
  tolv::Database db_;
  HeaderIndex index_;
  std::unordered_map<Hash256, std::vector<Hash256>, crypto::KeyedHash> waiting_;  // unlinked parent -> children
  HashSet candidates_;
  DeploymentCache deployment_cache_;
  bool deployment_cache_borrowed_ = false;  // the single-borrower guard of deployment_cache_
  uint64_t header_sequence_ = 0;
  uint32_t non_durable_commits_ = 0;
  std::optional<Hash256> held_back_;
  bool upgrade_needed_ = false;
  bool loading_ = false;  // the open is inserting the stored rows; its rebuild fills `candidates_` afterwards
};

namespace chain {

inline const tolv::TableDefinition<std::array<uint8_t, 32>, tolv::ByteView> HEADERS("headers");
inline const tolv::TableDefinition<std::array<uint8_t, 32>, tolv::ByteView> BLOCKS("blocks");
inline const tolv::TableDefinition<std::array<uint8_t, 32>, tolv::ByteView> UNDO("undo");
inline const tolv::TableDefinition<CoinsKey, tolv::ByteView> COINS("coins");
inline const tolv::TableDefinition<std::string_view, tolv::ByteView> META("meta");

// The version of the chain tables this program writes, kept under "format" in "meta".
inline constexpr uint8_t kFormatVersion = 4;

// The "coins" key of an outpoint.
CoinsKey coins_key(const OutPoint& outpoint);
// True unless the guarded value is exactly the one byte 4; releases the guard.
bool format_differs(tolv::AccessGuard<tolv::ByteView>&& guard);

// Makes `list` end at the indexed `hash`: length height + 1, each position from the block down to the
// first one already right (or to height 0) rewritten with the block's ancestors.
void point_chain_at(const HeaderIndex& index, std::vector<Hash256>& list, const Hash256& hash);
// The element at position count / 2 of the sorted times. Requires: times is not empty.
uint64_t median_time(std::vector<uint64_t> times);
// Median time past, height, version and parent of an indexed block.
BlockContext block_context(const Chain& chain, const Hash256& hash);

using BlocksTable = tolv::Table<std::array<uint8_t, 32>, tolv::ByteView>;
// The stored block of `hash` decoded: Storage "block {hash} is missing" without a row, a decode error's
// text, or the engine's.
Result<Block, ChainError> load_block(BlocksTable& blocks, const Hash256& hash);

}  // namespace chain
}  // namespace fenk
