// The wallet in memory: opening wallet.dat (or making a new wallet), checking and upgrading an
// older layout, saving through a temporary file, unlocking the seed, and the key pool with its
// addresses.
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
#include <utility>
#include <vector>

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
    virtual platform::FileResult<void> sync() = 0;
    virtual platform::FileResult<void> close() = 0;
  };

  virtual ~WalletFiles() = default;
  // The whole file, read in one pass into `out`, which is sized to the file's length.
  virtual platform::FileResult<void> read_all(const std::filesystem::path& path, SecretBuffer& out) = 0;
  // The file created, or opened and cut to length 0; owner-only either way.
  virtual platform::FileResult<std::unique_ptr<Output>> create(const std::filesystem::path& path) = 0;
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

 private:
  Result<void, std::string> check_programs();
  Result<void, std::string> check_transactions();
  Result<void, std::string> check_after_top_up() const;
  uint64_t now() const { return env.clock->monotonic_nanos(); }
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

}  // namespace wallet
}  // namespace fenk
