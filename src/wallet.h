// The wallet in memory: opening wallet.dat (or making a new wallet), checking and upgrading an
// older layout, saving through a temporary file, unlocking the seed, the key pool with its
// addresses, sealing the seed under a passphrase, the recovery phrase, restore and backup.
//
// Every operation but Wallet::open runs with the node's wallet lock held by its caller; Wallet has
// no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/crypto.h"
#include "src/lib/secret.h"
#include "src/params.h"
#include "src/platform/clock.h"
#include "src/platform/file.h"
#include "src/result.h"
#include "src/types.h"
#include "src/wallet_file.h"

namespace fenk {

class WorkerPool;
class Chain;
class ChainError;

using Program = std::array<uint8_t, Address::kProgramSize>;

// The file calls of the wallet, as an object so that tests can fail any step or keep only what a
// power loss would keep.
class WalletFiles {
 public:
  // A file being written.
  class Output {
   public:
    virtual ~Output() = default;
    virtual platform::FileResult<void> write_all(ByteSpan bytes) = 0;
    // Sets the length to 0; writing goes on from the start.
    virtual platform::FileResult<void> cut() = 0;
    virtual platform::FileResult<void> sync() = 0;
    virtual platform::FileResult<void> close() = 0;
    virtual platform::FileResult<platform::FileId> id() = 0;
  };

  virtual ~WalletFiles() = default;
  // The whole file, read in one pass into `out`, which is sized to the file's length.
  virtual platform::FileResult<void> read_all(const std::filesystem::path& path, SecretBuffer& out) = 0;
  // The file created, or opened and cut to length 0; owner-only either way.
  virtual platform::FileResult<std::unique_ptr<Output>> create(const std::filesystem::path& path) = 0;
  // The file created or opened with its content kept, and made owner-only.
  virtual platform::FileResult<std::unique_ptr<Output>> open_private(const std::filesystem::path& path) = 0;
  // A new owner-only file; fails when the name is taken.
  virtual platform::FileResult<std::unique_ptr<Output>> create_new(const std::filesystem::path& path) = 0;
  virtual platform::FileResult<platform::FileId> file_id(const std::filesystem::path& path) = 0;
  virtual platform::FileResult<void> replace_file(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) = 0;
  virtual platform::FileResult<void> sync_folder(const std::filesystem::path& folder) = 0;
};

// The platform's file calls (src/platform/file.h); lives as long as the process.
WalletFiles& system_wallet_files();

// What the wallet takes from its surroundings; the defaults are the platform's.
struct WalletEnv {
  const platform::Clock* clock = &platform::system_clock();
  WalletFiles* files = &system_wallet_files();
  // Fills the span with random bytes, or gives false when the source failed.
  std::function<bool(std::span<uint8_t>)> random;  // empty: platform::random_bytes
  WorkerPool* pool = nullptr;                       // key derivation; null: WorkerPool::process()

  // Fills `out` from `random`, or from the platform's source when it is empty; false when it failed.
  bool draw(std::span<uint8_t> out) const;
};

// The standing of a coin: spendable now, waiting for its block, or a coinbase not yet 100 deep.
enum class CoinState { Available, Pending, Immature };

// One output of a wallet transaction that pays a wallet program and no live wallet transaction spends.
struct WalletCoin {
  TxOut output;
  OutPoint outpoint;
  uint32_t key_index = 0;
  CoinState state = CoinState::Pending;
};

// Sums of the coins' values per state, in base units; each stops at 2^64 - 1.
struct Balances {
  Amount balance = 0;   // Available
  Amount pending = 0;   // Pending
  Amount immature = 0;  // Immature
  friend bool operator==(const Balances&, const Balances&) = default;
};

// One row of the wallet's history.
struct HistoryEntry {
  std::string txid;            // display text
  uint64_t time = 0;           // unix seconds of the first sighting
  uint64_t confirmations = 0;  // tip + 1 - height; 0 while unconfirmed
  std::string kind;            // "received", "sent", "to self" or "mined"
  std::string counterparty;    // a label, a contact's name or an address; may be empty
  std::string note;
  Amount debit = 0;   // left the wallet, fee included
  Amount credit = 0;  // came in
  Amount fee = 0;     // of a transaction spending wallet outputs
  bool mature = true;  // false only for a coinbase under 100 confirmations
  bool dead = false;

  // The row as a JSON object (keys in sorted order), amounts as numbers of base units.
  nlohmann::json serialize() const;
};

// A signed payment ready to send: the transaction, the user's note and its fee.
struct Payment {
  Transaction tx;
  std::string note;
  Amount fee = 0;
};

// Invariants (kept by every operation that changes `record`):
// - key_index maps the 28 bytes of every entry of record.programs to its position;
// - decoded has exactly the keys of record.txs, each the decoded "raw" of its entry, and every key
//   of record.txs is the lower-case display text of a txid;
// - every change to record sets dirty or is followed by save; only a successful save clears dirty;
// - after a successful open, record.format is 3, record.programs is not empty and every label's
//   index is below its length.
class Wallet {
 public:
  std::filesystem::path path;  // the wallet file
  Data record;
  uint64_t last_save = 0;  // monotonic nanoseconds of env.clock at the last successful save
  std::string hrp;         // the network's address prefix
  Hash256 genesis;         // the network's genesis hash, the chain identity of signatures
  std::unordered_map<Program, uint32_t, crypto::KeyedHash> key_index;
  std::unordered_map<Hash256, Transaction, crypto::KeyedHash> decoded;
  bool dirty = false;
  WalletEnv env;

  // Opens the wallet of the network `params` at `path`, or makes and saves a new one when no file
  // exists there. A file that cannot be read, is damaged or belongs elsewhere is left untouched.
  static Result<Wallet, std::string> open(const std::filesystem::path& path, const Params& params,
                                          WalletEnv env = {});

  // Brings an older layout to format 3 and rebuilds key_index and decoded from record. On a
  // failure the record may be half converted.
  Result<void, std::string> check_after_load();
  // Writes record to the file through its ".tmp" twin; clears dirty on success.
  Result<void, std::string> save();
  // Saves when dirty and the last save is at least 5 whole seconds old; a failure goes to the
  // standard error stream.
  void autosave();

  // The seed of `stored`, unlocked with the passphrase when it is sealed. Changes nothing.
  static Result<Seed, std::string> unlock_seed(const StoredSeed& stored, std::optional<std::string_view> passphrase);

  // Derives programs until at least 900 lie at or beyond "next", with `seed` when given, else with
  // the plain seed (a sealed one without a seed given: nothing is done).
  Result<void, std::string> top_up_keys(const Seed* seed);
  // Hands out the next key index and tops the pool up.
  Result<uint32_t, std::string> hand_out_index();
  // A new receive address labelled `label`, saved at once.
  Result<std::string, std::string> new_address(std::string_view label);
  // (address, label) of every labelled key index, in increasing index order.
  std::vector<std::pair<std::string, std::string>> addresses() const;

  // Seals the seed under `passphrase` (at least 8 characters) with a fresh salt and nonce, tops the
  // pool up and saves. `current` unlocks a seed that is already sealed. On any failure the stored
  // seed is the previous one (marked dirty once the sealed form may have reached the file).
  Result<void, std::string> set_passphrase(std::optional<std::string_view> current, std::string_view passphrase);
  // The 24 words of the seed, unlocked with `passphrase` when it is sealed.
  Result<SecretString, std::string> recovery_phrase(std::optional<std::string_view> passphrase) const;
  // Replaces the wallet by a new one of the seed that `words` spell. The current file is saved,
  // then copied (flushed, with its folder) to "wallet-replaced-{unix seconds}.dat" beside it, a name
  // that must not exist yet. Returns the copy's path. A failure before the copy is whole leaves the
  // wallet as it was; a later one leaves the new wallet in memory, dirty.
  Result<std::filesystem::path, std::string> restore(std::string_view words, const Params& params);
  // Saves, then copies the wallet file over `destination` (made owner-only), refusing the wallet
  // file itself under any name.
  Result<void, std::string> backup(const std::filesystem::path& destination);

  // Catches up with the active chain of `chain` by at most `limit` blocks: first walks the trail
  // back to a block still active (undoing the confirmations above it and dropping coinbases
  // there), then scans on. Gives whether the wallet reached the tip, or the error of a block read
  // (what was scanned before it stays). Requires: the chain lock is held.
  Result<bool, ChainError> sync(Chain& chain, uint32_t limit);

  // The wallet output `outpoint` names (version 0, a 28-byte program of the wallet), whether spent
  // or not; null when there is none. Valid until decoded changes.
  const TxOut* own_output(const OutPoint& outpoint) const;
  // Records `tx` when it pays a wallet program or spends a wallet output, at `height` (none:
  // unconfirmed) and first seen at `time`; gives whether it was recorded. An output to a key index
  // at or beyond "next" moves "next" past it and tops the pool up (a failure goes to standard error).
  bool scan_transaction(const Transaction& tx, std::optional<uint32_t> height, uint64_t time);
  // A signed payment of `amount` to `address` from the coins available at `tip`: candidates by value
  // descending (equal values by the txid's stored bytes, then the output index), fee 2 units per
  // estimated byte, at most 137 inputs, change of 10,000 or more to the next key index at a random
  // place, each input signed and checked. Refusals are texts for the user; a refusal after the seed
  // is unlocked may leave keys derived and a change index handed out. Requires: amount is at most
  // the money limit.
  Result<Payment, std::string> build_payment(uint32_t tip, std::string_view address, Amount amount,
                                             std::string_view note, std::optional<std::string_view> passphrase);
  // Records the wallet's own payment, just accepted by the memory pool, with its fee and note, and
  // saves.
  Result<void, std::string> record_sent(const Payment& payment);

  // Offers every unconfirmed wallet transaction (dead ones too) to the memory pool again, by time,
  // then txid, each after the unconfirmed ones it spends; marks refused ones dead and accepted or
  // already known ones live (a storage failure changes nothing). Gives the txids to announce, in
  // the order offered. Requires: the chain lock, then the wallet lock, held.
  std::vector<Hash256> resubmit_unconfirmed(Chain& chain);

  // Every outpoint the inputs of a live (not dead) wallet transaction name.
  std::unordered_set<OutPoint, crypto::KeyedHash> spent_outpoints() const;
  // The unspent outputs of live wallet transactions paying wallet programs, in no order.
  std::vector<WalletCoin> spendable_coins(uint32_t tip) const;
  Balances balances(uint32_t tip) const;
  // The history row of the wallet transaction `tx` with this txid. Requires: tx is in decoded.
  HistoryEntry history_entry(const Hash256& txid, const Transaction& tx, uint32_t tip) const;
  // Every row, by confirmations ascending, then time descending, then txid text ascending.
  std::vector<HistoryEntry> history(uint32_t tip) const;

 private:
  Result<void, std::string> check_programs();
  Result<void, std::string> check_transactions();
  Result<void, std::string> check_after_top_up() const;
  uint64_t now() const { return env.clock->monotonic_nanos(); }
  // The key index of a wallet output's program (version 0, 28 bytes, in key_index).
  std::optional<uint32_t> key_of(const TxOut& out) const;
  const WalletTx& entry_of(const Hash256& txid) const;
  void rewind(const Chain& chain);
  void undo_confirmations_above(std::optional<uint32_t> fork);
};

namespace wallet {

// Argon2id memory bounds in KiB and pass bounds that a stored seed may ask for.
inline constexpr uint32_t kMinMemKib = 8;
inline constexpr uint32_t kMaxMemKib = 1'048'576;
inline constexpr uint32_t kMaxPasses = 16;

// The first step of derive_seed_key: the costs a stored seed may ask for, or the text refusing them.
Result<void, std::string> check_key_costs(uint32_t mem_kib, uint32_t passes);
// The 32-byte sealing key of a passphrase: Argon2id, version 0x13, one lane, under the salt and the
// costs; or a failure text (costs out of bounds, checked before any work; the library's refusals).
Result<SecretArray<32>, std::string> derive_seed_key(std::string_view passphrase, ByteSpan salt, uint32_t mem_kib,
                                                     uint32_t passes);
// The seed when `bytes` holds exactly 32 bytes, else "wallet seed is damaged".
Result<Seed, std::string> seed_from_bytes(ByteSpan bytes);
// The output program of key index `index`. Pure; safe on any thread.
Program derive_program(const Seed& seed, uint32_t index);
// The program stored at `index`. Requires: index below programs.size() and a 56-digit entry
// (checked on opening); anything else stops the program.
Program program_at(const std::vector<std::string>& programs, uint32_t index);

// Argon2id costs written when a passphrase is set.
inline constexpr uint32_t kSealMemKib = 262'144;
inline constexpr uint32_t kSealPasses = 3;

// The recovery phrase of the seed (the seed itself as BIP-39 entropy, English list): 24 words in
// lower case, separated by single spaces.
SecretString encode_phrase(const Seed& seed);

// Reads a recovery phrase as the user typed it: words split at Unicode white space (runs count as
// one break, either end ignored), then lower-cased (A to Z, and U+212A KELVIN SIGN to "k"; any other
// non-ASCII character leaves its word outside the list). Returns the seed, or the text to show:
// "That recovery phrase is not valid ({reason})." for a text that is not a BIP-39 English phrase,
// "A Fenk recovery phrase has 24 words." for a valid phrase of fewer words.
Result<Seed, std::string> parse_phrase(std::string_view words);

}  // namespace wallet
}  // namespace fenk
