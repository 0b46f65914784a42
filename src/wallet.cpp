/*
 * Loads, upgrades, saves and extends a wallet record, and unlocks the seed from which its key
 * programs are derived. Opening reads the file or draws a new seed, validates and converts the
 * record, tops up the pool of programs, checks the result, and saves it before returning the
 * wallet. The programs are stored in the clear, so a wallet with an encrypted seed can go on
 * handing out addresses until that pool runs out. The record is what reaches disk; the decoded
 * transactions and the program-to-index map are rebuilt from it on load and must stay in step with
 * it. Changes to the record set the dirty flag, which only a completed save clears.
 */
#include "src/wallet.h"

#include <argon2.h>
#include <sodium.h>

#include <cctype>
#include <limits>
#include <map>

#include "src/lib/worker_pool.h"
#include "src/platform/console.h"
#include "src/platform/random.h"

namespace fenk {
namespace {

constexpr std::string_view kDamaged = "wallet file is damaged";
constexpr std::string_view kSeedDamaged = "wallet seed is damaged";
constexpr std::string_view kRandomFailed = "The system random source failed.";
constexpr std::string_view kLocked = "The wallet is locked. Enter your passphrase.";
constexpr std::string_view kWrongPassphrase = "Wrong passphrase.";
constexpr std::string_view kNewerVersion = "This wallet was made by a newer version of Fenk.";
constexpr std::string_view kOtherNetwork = "This wallet belongs to a different network.";
constexpr std::string_view kTestVersion =
    "This wallet was made by a test version of Fenk (0.2.0) and has a passphrase. Open it in 0.2.0, write down the "
    "recovery phrase, and restore from that here. The wallet file has not been changed.";
constexpr std::string_view kPoolExhausted =
    "No unused addresses are left. Send a payment or re-enter your passphrase to make more.";

// The pool keeps this many programs beyond "next" after a top-up, and tops up below 900.
constexpr uint64_t kPoolAhead = 1000;
// Slack lets top-ups happen in batches: with 1000 programs derived, nothing is added until next
// passes 100, instead of one key being derived per address.
constexpr uint64_t kPoolSlack = 100;
// Five seconds, in the nanoseconds that now() counts.
constexpr uint64_t kAutosaveNanos = 5'000'000'000;
constexpr size_t kSaveBufferStart = 128;

Err<std::string> fail(std::string_view text) { return Err{std::string(text)}; }

// Gives nothing for an odd number of digits or a non-hexadecimal one; "0aff" gives the two bytes
// 0x0a and 0xff.
std::optional<Bytes> hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  if (!ser::hex_decode(text, out)) return std::nullopt;
  return out;
}

std::string program_hex(const Program& program) { return ser::hex_string(program); }

// Owns the open file and forwards each call to it; cut() always shortens to zero length.
class SystemOutput final : public WalletFiles::Output {
 public:
  explicit SystemOutput(platform::File file) : file_(std::move(file)) {}
  platform::FileResult<void> write_all(ByteSpan bytes) override { return file_.write_all(bytes); }
  platform::FileResult<void> cut() override { return file_.cut(0); }
  platform::FileResult<void> sync() override { return file_.sync(); }
  platform::FileResult<void> close() override { return file_.close(); }
  platform::FileResult<platform::FileId> id() override { return platform::file_id(file_); }

 private:
  platform::File file_;
};

class SystemFiles final : public WalletFiles {
 public:
  platform::FileResult<void> read_all(const std::filesystem::path& path, SecretBuffer& out) override {
    TOLV_TRY_ASSIGN(platform::File file, platform::open_read(path));
    TOLV_TRY_ASSIGN(const uint64_t size, file.size());
    // Refuses a size that would not fit in size_t once doubled, so the cast and the resize below
    // cannot truncate it.
    if (size > std::numeric_limits<size_t>::max() / 2) return Err{platform::FileError{false, "file too large"}};
    out.resize(static_cast<size_t>(size));
    TOLV_TRY_ASSIGN(const size_t got, file.read_all(out.span()));
    // The file may have become shorter since its size was taken, so the buffer is trimmed to the
    // bytes actually read.
    out.resize(got);
    return {};
  }

  platform::FileResult<std::unique_ptr<Output>> create(const std::filesystem::path& path) override {
    TOLV_TRY_ASSIGN(platform::File file, platform::create_private(path));
    // A leftover file from an interrupted save may be longer than the new text; without the cut
    // its old tail would follow the new content.
    TOLV_TRY(file.cut(0));
    return std::unique_ptr<Output>(std::make_unique<SystemOutput>(std::move(file)));
  }

  // Unlike create(), leaves existing content in place; the caller decides when to cut it.
  platform::FileResult<std::unique_ptr<Output>> open_private(const std::filesystem::path& path) override {
    TOLV_TRY_ASSIGN(platform::File file, platform::create_private(path));
    return std::unique_ptr<Output>(std::make_unique<SystemOutput>(std::move(file)));
  }

  platform::FileResult<std::unique_ptr<Output>> create_new(const std::filesystem::path& path) override {
    TOLV_TRY_ASSIGN(platform::File file, platform::create_new_private(path));
    return std::unique_ptr<Output>(std::make_unique<SystemOutput>(std::move(file)));
  }

  platform::FileResult<platform::FileId> file_id(const std::filesystem::path& path) override {
    return platform::file_id(path);
  }

  platform::FileResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return platform::replace_file(from, to);
  }

  platform::FileResult<void> sync_folder(const std::filesystem::path& folder) override {
    return platform::sync_folder(folder);
  }
};

std::string save_error(const platform::FileError& e) { return "Cannot save wallet: " + e.text; }

}  // namespace

// One shared instance for the whole process; it holds no state, so wallets can share it freely.
WalletFiles& system_wallet_files() {
  static SystemFiles files;
  return files;
}

// ---- opening --------------------------------------------------------------------------------------

Result<Wallet, std::string> Wallet::open(const std::filesystem::path& path, const Params& params, WalletEnv env) {
  Data record;
  {
    SecretBuffer bytes;
    auto read = env.files->read_all(path, bytes);
    // Only a missing file leads to a new seed. Any other read error must stop here, because the
    // save at the end of open() would replace an existing wallet with a new one.
    if (!read.ok() && read.error().not_found) {
      Seed seed;
      if (!env.draw(seed.span())) return fail(kRandomFailed);
      record = Data(params.name, seed);
    } else if (!read.ok()) {
      return Err{"Cannot read wallet: " + read.error().text};
    } else {
      auto data = wallet::read_data(bytes.span());
      if (!data)
        return Err{platform::path_text(path) + " is damaged (" + data.error() +
                   "). It has not been changed. Restore it from a backup."};
      // Tested before the network and before any conversion, so a record in an unknown format is
      // rejected without being interpreted or rewritten.
      if (data->format < 1 || data->format > 3) return fail(kNewerVersion);
      if (data->network != params.name) return fail(kOtherNetwork);
      record = std::move(data).value();
    }
  }  // the file's bytes are wiped here, whatever the outcome

  Wallet w;
  w.path = path;
  w.record = std::move(record);
  w.env = std::move(env);
  w.last_save = w.now();
  w.hrp = params.hrp;
  w.genesis = params.genesis_hash;
  w.dirty = true;
  // The order matters: loading checks may empty the program list, the top-up fills it again, and
  // only then can the list be checked for completeness. Saving last means a record that fails a
  // check never overwrites the file.
  TOLV_TRY(w.check_after_load());
  TOLV_TRY(w.top_up_keys(nullptr));
  TOLV_TRY(w.check_after_top_up());
  TOLV_TRY(w.save());
  return w;
}

// A source supplied in the environment takes precedence; otherwise the platform's is used. False
// means no usable bytes, and open() then creates nothing.
bool WalletEnv::draw(std::span<uint8_t> out) const {
  return random ? random(out) : platform::random_bytes(out);
}

// Brings formats 1 and 2 to the current one in memory, then rebuilds key_index and decoded from
// the record. Nothing reaches disk until open() saves.
Result<void, std::string> Wallet::check_after_load() {
  key_index.clear();
  // Counted before format 2 empties the list, so the limit on next is measured against what the
  // file held: with 1000 listed, next may be at most 2000.
  const size_t listed = record.programs.size();
  switch (record.format) {
    case 2:
      // Format 2 programs are discarded and derived again, which needs the seed; an encrypted seed
      // cannot supply them here.
      if (record.seed.is_encrypted()) return fail(kTestVersion);
      record.programs.clear();  // derived again by the top-up
      break;
    case 1:
      // Format 1 stored 32 bytes per program. Each is cut to the shorter Program length and the
      // low four bits of its last byte are cleared, so a final 0xAB becomes 0xA0.
      for (std::string& entry : record.programs) {
        std::array<uint8_t, 32> old;
        if (!ser::hex_decode(entry, old)) return fail(kDamaged);
        Program program;
        std::copy_n(old.begin(), program.size(), program.begin());
        program.back() &= 0xF0;
        entry = program_hex(program);
      }
      break;
    default:
      break;
  }
  // A "next" far beyond the list would make the top-up derive billions of keys.
  if (uint64_t{record.next} > listed + kPoolAhead) return fail(kDamaged);
  record.format = Data::kFormat;
  TOLV_TRY(check_programs());
  return check_transactions();
}

// Also fills key_index, mapping each program to its position in the list, which is its key index.
// The top-up adds entries for programs it derives later.
Result<void, std::string> Wallet::check_programs() {
  for (size_t i = 0; i < record.programs.size(); ++i) {
    Program program;
    if (!ser::hex_decode(record.programs[i], program)) return fail(kDamaged);
    key_index[program] = static_cast<uint32_t>(i);
  }
  return {};
}

Result<void, std::string> Wallet::check_transactions() {
  decoded.clear();
  // Keys are parsed in either case; they are kept in the display form, so two keys that differ
  // only in case would name one transaction twice.
  std::map<std::string, WalletTx> rekeyed;
  for (auto& [key, entry] : record.txs) {
    const std::optional<Bytes> raw = hex_bytes(entry.raw);
    if (!raw) return fail(kDamaged);
    auto tx = Transaction::from_bytes(*raw);
    if (!tx) return fail(kDamaged);
    const std::optional<Hash256> txid = Hash256::from_hex(key);
    if (!txid) return fail(kDamaged);
    // Values beyond the money limit would overflow the balances later.
    Amount total = 0;
    for (const TxOut& out : tx->outputs) {
      // Comparing with the room left avoids overflow in the sum itself: with 900,000,000,000,000
      // already counted, an output of 200,000,000,000,000 exceeds the remaining
      // 100,000,000,000,000 and is refused.
      if (out.value > kMaxMoney || out.value > kMaxMoney - total) return fail(kDamaged);
      total += out.value;
    }
    // The insertion fails when two keys parse to the same txid, such as one in upper case and one
    // in lower case; the record is refused rather than one entry silently dropped.
    if (!rekeyed.emplace(txid->to_hex(), std::move(entry)).second) return fail(kDamaged);
    decoded[*txid] = std::move(tx).value();
  }
  record.txs = std::move(rekeyed);
  return {};
}

Result<void, std::string> Wallet::check_after_top_up() const {
  // A sealed wallet cannot derive what is missing: the mining key and every labelled key must exist.
  if (record.programs.empty()) return fail(kDamaged);
  for (const auto& [index, label] : record.labels)
    if (index >= record.programs.size()) return fail(kDamaged);
  return {};
}

// ---- saving ---------------------------------------------------------------------------------------

Result<void, std::string> Wallet::save() {
  // The text includes the stored seed, which may be unencrypted, so it is built in a secret buffer
  // rather than an ordinary string.
  SecretBuffer text(kSaveBufferStart);
  wallet::write_data(record, text);
  std::filesystem::path temporary = path;
  // The temporary file sits in the wallet's own folder, so the replacement stays within one file
  // system: "main.wallet" is written as "main.tmp" first.
  temporary.replace_extension("tmp");
  {
    auto out = env.files->create(temporary);
    if (!out) return Err{save_error(out.error())};
    if (auto r = (*out)->write_all(text.span()); !r) return Err{save_error(r.error())};
    // The content must be on disk before the replacement below; otherwise a power loss could leave
    // the wallet's name pointing at incomplete data.
    if (auto r = (*out)->sync(); !r) return Err{save_error(r.error())};
    if (auto r = (*out)->close(); !r) return Err{save_error(r.error())};
  }
  if (auto r = env.files->replace_file(temporary, path); !r) return Err{save_error(r.error())};
  std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent path, which means the current folder.
  if (folder.empty()) folder = ".";
  // Makes the replacement itself durable, since the folder holds the name that was changed.
  if (auto r = env.files->sync_folder(folder); !r) return Err{save_error(r.error())};
  // Reached only when every step succeeded. After a failure the flag and the save time stay as
  // they were, so the next autosave() tries again.
  dirty = false;
  last_save = now();
  return {};
}

void Wallet::autosave() {
  if (!dirty || now() - last_save < kAutosaveNanos) return;
  if (auto r = save(); !r) platform::write_text(platform::Stream::Error, r.error() + "\n");
}

// ---- the seed -------------------------------------------------------------------------------------

namespace wallet {

Result<void, std::string> check_key_costs(uint32_t mem_kib, uint32_t passes) {
  // The upper bounds keep a damaged or hostile file from asking for unbounded memory and time.
  if (mem_kib < kMinMemKib) return fail("memory cost is too small");
  if (mem_kib > kMaxMemKib) return fail("memory cost is too large");
  if (passes == 0) return fail("time cost is too small");
  if (passes > kMaxPasses) return fail("time cost is too large");
  return {};
}

// Runs Argon2id with one lane to get a 32-byte key. The passphrase, salt and both costs must match
// those used for sealing, or the key differs and decryption fails.
Result<SecretArray<32>, std::string> derive_seed_key(std::string_view passphrase, ByteSpan salt, uint32_t mem_kib,
                                                     uint32_t passes) {
  // Comes before hashing because the costs may come straight from the wallet file and decide how
  // much memory Argon2 allocates.
  TOLV_TRY(check_key_costs(mem_kib, passes));
  SecretArray<32> key;
  const int rc = argon2id_hash_raw(passes, mem_kib, 1, passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                                   key.data(), key.size());
  if (rc != ARGON2_OK) {
    std::string text = argon2_error_message(rc);
    // The library's message starts with a capital; lowering it lets the text follow a prefix. The
    // cast matters because tolower is undefined for negative char values.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Err{std::move(text)};
  }
  return key;
}

Result<Seed, std::string> seed_from_bytes(ByteSpan bytes) {
  if (bytes.size() != Seed::kSize) return fail(kSeedDamaged);
  Seed seed;
  std::copy(bytes.begin(), bytes.end(), seed.data());
  return seed;
}

}  // namespace wallet

// An unencrypted seed is returned whatever passphrase is given. For an encrypted one, a missing
// passphrase, malformed fields and failed decryption give distinct errors, and the result is never
// stored in the wallet here.
Result<Seed, std::string> Wallet::unlock_seed(const StoredSeed& stored, std::optional<std::string_view> passphrase) {
  if (const auto* plain = std::get_if<StoredSeed::Plain>(&stored.value)) {
    Seed seed;
    if (!ser::hex_decode(plain->hex.view(), seed.span())) return fail(kSeedDamaged);
    return seed;
  }
  if (!passphrase) return fail(kLocked);
  const auto& sealed = std::get<StoredSeed::Encrypted>(stored.value);
  const std::optional<Bytes> salt = hex_bytes(sealed.salt);
  if (!salt) return fail(kSeedDamaged);
  const std::optional<Bytes> nonce = hex_bytes(sealed.nonce);
  if (!nonce) return fail(kSeedDamaged);
  const std::optional<Bytes> data = hex_bytes(sealed.data);
  if (!data) return fail(kSeedDamaged);
  // The decryption call takes the nonce as a bare pointer and reads a fixed number of bytes, so a
  // shorter one would be read past its end.
  if (nonce->size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) return fail(kSeedDamaged);

  TOLV_TRY_ASSIGN(const SecretArray<32> key, wallet::derive_seed_key(*passphrase, *salt, sealed.mem_kib, sealed.passes));
  const size_t tag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // Without this test the subtraction below would wrap to a huge size. With a 16-byte tag, 48
  // bytes of data leave 32 of plaintext.
  if (data->size() < tag) return fail(kWrongPassphrase);
  SecretBuffer plain;
  plain.resize(data->size() - tag);
  unsigned long long plain_size = 0;
  // Decryption also verifies the tag, so a wrong key and altered data fail alike and cannot be
  // told apart here.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, data->data(), data->size(),
                                                 nullptr, 0, nonce->data(), key.data()) != 0)
    return fail(kWrongPassphrase);
  return wallet::seed_from_bytes(plain.span().first(static_cast<size_t>(plain_size)));
}

// ---- keys -----------------------------------------------------------------------------------------

namespace wallet {

Program derive_program(const Seed& seed, uint32_t index) {
  const KeyPair pair = crypto::derive_keypair(seed.span(), index);
  return crypto::key_program(pair.public_key());
}

// Loaded entries were checked by check_programs() and later ones come from program_hex(), so a bad
// entry or index here is a programming error and ends the process.
Program program_at(const std::vector<std::string>& programs, uint32_t index) {
  if (index >= programs.size()) fatal("wallet: key index beyond the derived programs");
  Program program;
  if (!ser::hex_decode(programs[index], program)) fatal("wallet: a stored program is not 56 hexadecimal digits");
  return program;
}

}  // namespace wallet

// Extends the list to next + 1000 once fewer than 900 programs lie beyond next. With 1000
// programs, next = 100 adds none, while next = 101 gives a target of 1101 and derives 101 more.
Result<void, std::string> Wallet::top_up_keys(const Seed* seed) {
  const uint64_t have = record.programs.size();
  if (have + kPoolSlack >= uint64_t{record.next} + kPoolAhead) return {};
  std::optional<Seed> unlocked;
  if (seed == nullptr) {
    // Still a success: an encrypted wallet simply keeps using the programs it has until a caller
    // passes the unlocked seed.
    if (record.seed.is_encrypted()) return {};
    auto s = unlock_seed(record.seed, std::nullopt);
    if (!s) return Err{std::move(s).error()};
    unlocked.emplace(*s);
    seed = &*unlocked;
  }
  // Key indexes are 32 bits: the pool never reaches past the last one.
  const uint64_t target = std::min<uint64_t>(uint64_t{record.next} + kPoolAhead, uint64_t{1} << 32);
  const size_t count = static_cast<size_t>(target - have);
  // Sized up front so that each task writes only its own slot and needs no lock. The record and
  // key_index are changed afterwards, in index order, because position in the list is the key
  // index.
  std::vector<Program> derived(count);
  WorkerPool& pool = env.pool != nullptr ? *env.pool : WorkerPool::process();
  pool.parallel_for(count, [&](size_t i) {
    derived[i] = wallet::derive_program(*seed, static_cast<uint32_t>(have + i));
    return true;
  });
  record.programs.reserve(static_cast<size_t>(target));
  for (size_t i = 0; i < count; ++i) {
    key_index[derived[i]] = static_cast<uint32_t>(have + i);
    record.programs.push_back(program_hex(derived[i]));
  }
  dirty = true;
  return {};
}

Result<uint32_t, std::string> Wallet::hand_out_index() {
  // An encrypted wallet gets here once its pool is used up, as top_up_keys() adds nothing without
  // the seed.
  if (record.next >= record.programs.size()) return fail(kPoolExhausted);
  const uint32_t index = record.next;
  // Advanced before the top-up, which measures the remaining pool from next.
  record.next = index + 1;
  dirty = true;
  TOLV_TRY(top_up_keys(nullptr));
  return index;
}

Result<std::string, std::string> Wallet::new_address(std::string_view label) {
  TOLV_TRY_ASSIGN(const uint32_t index, hand_out_index());
  record.receive = index;
  record.labels[index] = std::string(label);
  dirty = true;
  // Saved before the address is returned: an address given out while next was not on disk could be
  // handed out again after a restart.
  TOLV_TRY(save());
  return crypto::encode_address(hrp, 0, wallet::program_at(record.programs, index));
}

// Lists only indexes that have a label entry, even an empty one. Each lies within the program
// list, because check_after_top_up() tests loaded labels and new_address() takes its index from
// the pool.
std::vector<std::pair<std::string, std::string>> Wallet::addresses() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(record.labels.size());
  for (const auto& [index, label] : record.labels)
    out.emplace_back(crypto::encode_address(hrp, 0, wallet::program_at(record.programs, index)), label);
  return out;
}

}  // namespace fenk
