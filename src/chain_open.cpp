// Opening chain.db: the tables, the genesis rows of a new file, the format and network checks, and the
// index rebuilt from the stored header rows and tip.
#include <algorithm>
#include <utility>

#include "src/chain.h"
#include "src/chain_engine.h"

namespace fenk {

namespace {

constexpr uint64_t kPageSize = 4'096;
// Total for both caches, 256 MiB, split nine to one between reads and writes.
constexpr uint64_t kCacheBudget = 268'435'456;

constexpr std::string_view kAlreadyOpen = "Another copy of Fenk is already using this data folder.";
constexpr std::string_view kOldFormat =
    "This block chain was made by a test version of Fenk from before 0.4.0 and cannot be used. Delete chain.db "
    "from the data folder and open Fenk again. Keep wallet.dat.";

// Gives UTF-8 on every platform. The bytes are copied one by one because a u8string does not
// convert to std::string.
std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// With a backend the database lives there and path serves only the error text; without one the
// file at path is used.
Result<tolv::Database, std::string> open_database(const std::filesystem::path& path,
                                                  std::unique_ptr<tolv::StorageBackend> backend) {
  tolv::DatabaseOptions options;
  options.page_size = kPageSize;
  // Dividing first rounds down: 26,843,545 bytes for writes and nine times that, 241,591,905, for
  // reads, 6 bytes short of the budget together.
  options.read_cache_size = kCacheBudget / 10 * 9;
  options.write_cache_size = kCacheBudget / 10;
  options.region_size = std::nullopt;
  options.repair_callback = [](tolv::RepairControl&) {};
  auto db = backend ? tolv::Database::open(std::move(backend), true, options.page_size, options.region_size,
                                           options.read_cache_size, options.write_cache_size, options.repair_callback)
                    : options.create(path);
  if (!db.ok()) {
    // Told apart from other failures because the user can fix it by closing the other copy.
    if (db.error().is<tolv::DatabaseError::AlreadyOpen>()) return err(std::string(kAlreadyOpen));
    return err("Cannot open " + path_text(path) + ": " + db.error().to_string());
  }
  return std::move(db).value();
}

// A header row with its key. The record does not hold the hash, and rows must be sorted before
// they can be indexed.
struct StoredRow {
  Hash256 hash;
  HeaderRecord record;
};

}  // namespace

// The order of steps matters: prepare_tables provides the genesis and tip rows load_index needs,
// load_index fills the active chain rebuild_candidates measures against, and activate_best_chain
// comes after the candidates are ready. Any failure destroys the half-opened chain and returns its
// text.
Result<std::unique_ptr<Chain>, std::string> Chain::open(Params params, const std::filesystem::path& path,
                                                        ChainOptions options) {
  // Takes the backend out of options before the constructor moves the clock, commit log and sink
  // from the same object.
  auto db = open_database(path, std::move(options.backend));
  if (!db.ok()) return err(std::move(db).error());
  std::unique_ptr<Chain> chain(new Chain(std::move(params), std::move(db).value(), options));
  if (auto r = chain->prepare_tables(); !r.ok()) return err(r.error().to_string());
  if (auto r = chain->load_index(); !r.ok()) return err(r.error().to_string());
  chain->rebuild_candidates();
  if (auto r = chain->activate_best_chain(); !r.ok()) return err(r.error().to_string());
  chain->update_upgrade_warning();
  return chain;
}

// One durable write transaction: the five tables, a foreign genesis cleared, the genesis rows of an empty
// file, and the format.
Result<void, ChainError> Chain::prepare_tables() {
  auto begun = db_.begin_write();
  if (!begun.ok()) return err(ChainError::from_transaction_error(begun.error()));
  tolv::WriteTransaction txn = std::move(begun).value();
  {
    auto headers = txn.open_table(chain::HEADERS);
    if (!headers.ok()) return err(ChainError::from_table_error(headers.error()));
    {
      // Opened and closed without touching a row; the same goes for the coins table below.
      auto undo = txn.open_table(chain::UNDO);
      if (!undo.ok()) return err(ChainError::from_table_error(undo.error()));
    }
    {
      auto coins = txn.open_table(chain::COINS);
      if (!coins.ok()) return err(ChainError::from_table_error(coins.error()));
    }
    auto blocks = txn.open_table(chain::BLOCKS);
    if (!blocks.ok()) return err(ChainError::from_table_error(blocks.error()));
    auto meta = txn.open_table(chain::META);
    if (!meta.ok()) return err(ChainError::from_table_error(meta.error()));

    TOLV_TRY_ASSIGN(const uint64_t rows, chain::from_storage(headers->len()));
    // A single row can only be a genesis header, so a file from another network that never grew is
    // emptied and reused. With more rows nothing is cleared, and load_index refuses the file if
    // its lowest header is not this genesis.
    if (rows == 1) {
      TOLV_TRY_ASSIGN(const std::optional<Bytes> genesis, chain::read_row(*headers, params_.genesis_hash.bytes));
      if (!genesis) {
        TOLV_TRY(chain::from_storage(headers->retain()));
        TOLV_TRY(chain::from_storage(blocks->retain()));
        TOLV_TRY(chain::from_storage(meta->retain()));
      }
    }
    // Asked after the possible clearing, so a new file and a cleared one take the same path.
    TOLV_TRY_ASSIGN(const bool empty, chain::from_storage(headers->is_empty()));
    if (empty) {
      // Marked DATA because the block itself is stored just below; on load this links genesis,
      // without which no other block could link.
      const HeaderRecord record{params_.genesis.header, 0, header_status::DATA};
      const auto record_bytes = record.to_bytes();
      TOLV_TRY(chain::write_row(*headers, params_.genesis_hash.bytes, tolv::ByteView(record_bytes)));
      const Bytes block_bytes = params_.genesis.to_bytes();
      TOLV_TRY(chain::write_row(*blocks, params_.genesis_hash.bytes, tolv::ByteView(block_bytes)));
      TOLV_TRY(chain::write_row(*meta, std::string_view("tip"), params_.genesis_hash.span()));
    }

    TOLV_TRY_ASSIGN(auto format, chain::from_storage(meta->get(std::string_view("format"))));
    // A missing format row is treated like a differing one. With at most the genesis row there is
    // nothing to lose and the current version is written; with more rows the file is refused, and
    // returning here leaves the transaction uncommitted.
    if (!format || chain::format_differs(std::move(*format))) {
      // Counted again because the steps above may have changed the number, for example from 0 to
      // 1.
      TOLV_TRY_ASSIGN(const uint64_t now_rows, chain::from_storage(headers->len()));
      if (now_rows > 1) return err(ChainError::rejected(std::string(kOldFormat)));
      const uint8_t version = chain::kFormatVersion;
      TOLV_TRY(chain::write_row(*meta, std::string_view("format"), tolv::ByteView(&version, 1)));
    }
  }
  // The table handles went out of scope with the block above, before the transaction is moved into
  // the commit.
  return commit(std::move(txn), CommitKind::Open);
}

// Rebuilds the index, the best-header chain and the active chain from the stored rows and tip.
Result<void, ChainError> Chain::load_index() {
  // Rows and tip are copied out first, so the read transaction is over before the index is built.
  std::vector<StoredRow> rows;
  std::optional<Bytes> tip;
  {
    auto txn = db_.begin_read();
    if (!txn.ok()) return err(ChainError::from_transaction_error(txn.error()));
    {
      auto headers = txn->open_table(chain::HEADERS);
      if (!headers.ok()) return err(ChainError::from_table_error(headers.error()));
      TOLV_TRY_ASSIGN(auto range, chain::from_storage(headers->iter()));
      for (;;) {
        TOLV_TRY_ASSIGN(auto entry, chain::from_storage(range.next()));
        if (!entry) break;
        auto record = HeaderRecord::decode(entry->second.bytes());
        if (!record.ok()) return err(ChainError::from_decode_error(record.error()));
        rows.push_back(StoredRow{Hash256::from_bytes(entry->first.value_as_array()), *record});
      }
    }
    auto meta = txn->open_table(chain::META);
    if (!meta.ok()) return err(ChainError::from_table_error(meta.error()));
    TOLV_TRY_ASSIGN(tip, chain::read_row(*meta, std::string_view("tip")));
  }

  // Lowest height first, because insert_header needs the parent indexed. The hash breaks ties so
  // that equal heights get their sequence numbers, and with them their rank among equal work, in
  // the same order on every load.
  std::sort(rows.begin(), rows.end(), [](const StoredRow& a, const StoredRow& b) {
    if (a.record.height != b.record.height) return a.record.height < b.record.height;
    return a.hash < b.hash;
  });
  // Sorting puts genesis at the front, so one comparison checks the network.
  if (rows.empty() || rows.front().hash != params_.genesis_hash)
    return err(ChainError::storage("this data folder belongs to a different network"));
  // Sized once for all rows, which avoids repeated rehashing during the load.
  index_.reserve(rows.size());
  // The candidates that linking would collect here are replaced by the rebuild that follows the load.
  loading_ = true;
  for (const StoredRow& row : rows) {
    // File bytes are untrusted: a lost row or a wrong stored height can leave a parent unindexed.
    if (row.hash != params_.genesis_hash && index_.find(row.record.header.prev) == index_.end()) {
      // Cleared on the failure path as well, or later linking would go on skipping the candidates.
      loading_ = false;
      return err(ChainError::storage("stored header " + row.hash.to_hex() + " has no parent"));
    }
    // While this runs active_ is still empty, so is_held_back answers no and the best-header chain
    // simply follows the most work. rebuild_candidates applies the guard afterwards.
    insert_header(row.hash, row.record.header, row.record.status);
  }
  loading_ = false;
  // The index now holds the headers, so the second copy is released before the rest of the opening
  // work.
  rows.clear();
  rows.shrink_to_fit();

  // The length must be checked before the fixed-size span is built, which requires exactly that
  // many bytes.
  if (!tip || tip->size() != Hash256::kSize) return err(ChainError::storage("chain tip is missing"));
  const Hash256 tip_hash = Hash256::from_bytes(std::span<const uint8_t, Hash256::kSize>(tip->data(), Hash256::kSize));
  // point_chain_at treats an unknown hash as fatal; checking here turns a damaged file into an
  // error the caller can report.
  if (index_.find(tip_hash) == index_.end()) return err(ChainError::storage("chain tip is missing"));
  chain::point_chain_at(index_, active_, tip_hash);
  return {};
}

}  // namespace fenk
