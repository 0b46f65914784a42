// The seed shown as words and sealed under a passphrase; replacing the wallet by the one a phrase
// spells, and copies of the wallet file.
#include <sodium.h>

#include <cstring>
#include <string>

#include "src/lib/bip39.h"
#include "src/types.h"
#include "src/wallet.h"

namespace fenk {
namespace wallet {
namespace {

constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A, whose lower case is "k"

// The words of `typed` joined by single spaces and lower-cased. The result is never longer than
// `typed`, so its buffer is allocated once.
SecretBuffer normalise_words(std::string_view typed) {
  SecretBuffer out(typed.size());
  bool pending_break = false;
  while (!typed.empty()) {
    if (const size_t n = types::white_space_prefix(typed)) {
      pending_break = !out.empty();
      typed.remove_prefix(n);
      continue;
    }
    if (pending_break) out.push_back(' ');
    pending_break = false;
    if (typed.starts_with(kKelvinSign)) {
      out.push_back('k');
      typed.remove_prefix(kKelvinSign.size());
      continue;
    }
    const char c = typed.front();
    out.push_back(static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    typed.remove_prefix(1);
  }
  return out;
}

}  // namespace

SecretString encode_phrase(const Seed& seed) {
  return bip39::encode(seed.span());
}

Result<Seed, std::string> parse_phrase(std::string_view words) {
  const SecretBuffer phrase = normalise_words(words);
  Result<SecretBuffer, std::string> entropy = bip39::decode(phrase.view());
  if (!entropy) return Err{"That recovery phrase is not valid (" + entropy.error() + ")."};
  if (entropy->size() != Seed::kSize) return Err{std::string("A Fenk recovery phrase has 24 words.")};
  Seed seed;
  std::memcpy(seed.data(), entropy->data(), Seed::kSize);
  return seed;
}

}  // namespace wallet

namespace {

constexpr std::string_view kShortPassphrase = "Use a passphrase of at least 8 characters.";
constexpr std::string_view kRandomFailed = "The system random source failed.";
constexpr std::string_view kBackupOfItself = "Backup failed: the destination is a file the node is using";
constexpr size_t kMinPassphrase = 8;
constexpr size_t kSaltSize = 16;

Err<std::string> fail(std::string_view text) { return Err{std::string(text)}; }

// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence starts one.
size_t scalar_count(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// The seed sealed under a key derived from `passphrase`, with fresh salt and nonce.
Result<StoredSeed, std::string> seal_seed(const Seed& seed, std::string_view passphrase, const WalletEnv& env) {
  std::array<uint8_t, kSaltSize> salt{};
  std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  if (!env.draw(salt) || !env.draw(nonce)) return fail(kRandomFailed);
  TOLV_TRY_ASSIGN(const SecretArray<32> key,
                  wallet::derive_seed_key(passphrase, salt, wallet::kSealMemKib, wallet::kSealPasses));
  std::array<uint8_t, Seed::kSize + crypto_aead_xchacha20poly1305_ietf_ABYTES> sealed{};
  unsigned long long sealed_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, seed.data(), seed.size(), nullptr, 0,
                                                 nullptr, nonce.data(), key.data()) != 0 ||
      sealed_size != sealed.size())
    return fail("encryption failed");
  return StoredSeed{StoredSeed::Encrypted{ser::hex_string(salt), ser::hex_string(nonce), ser::hex_string(sealed),
                                          wallet::kSealMemKib, wallet::kSealPasses}};
}

}  // namespace

Result<void, std::string> Wallet::set_passphrase(std::optional<std::string_view> current,
                                                 std::string_view passphrase) {
  if (scalar_count(passphrase) < kMinPassphrase) return fail(kShortPassphrase);
  TOLV_TRY_ASSIGN(const Seed seed, unlock_seed(record.seed, current));
  TOLV_TRY_ASSIGN(StoredSeed sealed, seal_seed(seed, passphrase, env));
  StoredSeed previous = std::exchange(record.seed, std::move(sealed));
  // A user told that the change failed must not find the wallet sealed: the previous seed goes
  // back, and dirty makes the next save rewrite a sealed file that already reached the disk.
  auto put_back = [&](std::string text) -> Result<void, std::string> {
    record.seed = std::move(previous);
    dirty = true;
    return Err{std::move(text)};
  };
  if (auto r = top_up_keys(&seed); !r) return put_back(std::move(r).error());
  if (auto r = save(); !r) return put_back(std::move(r).error());
  return {};
}

Result<SecretString, std::string> Wallet::recovery_phrase(std::optional<std::string_view> passphrase) const {
  TOLV_TRY_ASSIGN(const Seed seed, unlock_seed(record.seed, passphrase));
  return wallet::encode_phrase(seed);
}

namespace {

// Copies the file at `from` to `to`, which `open` gives (exclusive or not); the bytes pass through a
// wiping buffer. `refuse` may veto the destination once it is open. Flushed before returning.
template <class Open, class Refuse>
Result<void, std::string> copy_file(WalletFiles& files, const std::filesystem::path& from, Open&& open,
                                    Refuse&& refuse, std::string_view prefix) {
  const auto failed = [prefix](const platform::FileError& e) { return Err{std::string(prefix) + e.text}; };
  SecretBuffer bytes;
  if (auto r = files.read_all(from, bytes); !r) return failed(r.error());
  auto out = open();
  if (!out) return failed(out.error());
  TOLV_TRY(refuse(**out));
  if (auto r = (*out)->cut(); !r) return failed(r.error());
  if (auto r = (*out)->write_all(bytes.span()); !r) return failed(r.error());
  if (auto r = (*out)->sync(); !r) return failed(r.error());
  if (auto r = (*out)->close(); !r) return failed(r.error());
  return {};
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

Result<std::filesystem::path, std::string> Wallet::restore(std::string_view words, const Params& params) {
  TOLV_TRY_ASSIGN(const Seed seed, wallet::parse_phrase(words));
  TOLV_TRY(save());
  const std::string name = "wallet-replaced-" + std::to_string(env.clock->unix_seconds()) + ".dat";
  std::filesystem::path copy = path;
  copy.replace_filename(name);
  // The copy is the only trace of the old seed once the record is replaced: it never goes over an
  // existing file, and it and its name are on disk before anything changes.
  constexpr std::string_view kCopyFailed = "Could not back up the current wallet: ";
  TOLV_TRY(copy_file(
      *env.files, path, [&] { return env.files->create_new(copy); },
      [](WalletFiles::Output&) -> Result<void, std::string> { return {}; }, kCopyFailed));
  if (auto r = env.files->sync_folder(folder_of(copy)); !r) return Err{std::string(kCopyFailed) + r.error().text};

  record = Data(params.name, seed);
  dirty = true;
  TOLV_TRY(check_after_load());
  TOLV_TRY(top_up_keys(nullptr));
  TOLV_TRY(save());
  return copy;
}

Result<void, std::string> Wallet::backup(const std::filesystem::path& destination) {
  TOLV_TRY(save());
  constexpr std::string_view kBackupFailed = "Backup failed: ";
  // Copying a file onto itself would empty it: the open destination is compared with the wallet
  // file by identity, before it is cut, so no name or link can lead back to it.
  const auto refuse_self = [&](WalletFiles::Output& out) -> Result<void, std::string> {
    auto mine = env.files->file_id(path);
    if (!mine) return Err{std::string(kBackupFailed) + mine.error().text};
    auto theirs = out.id();
    if (!theirs) return Err{std::string(kBackupFailed) + theirs.error().text};
    if (*mine == *theirs) return fail(kBackupOfItself);
    return {};
  };
  return copy_file(
      *env.files, path, [&] { return env.files->open_private(destination); }, refuse_self, kBackupFailed);
}

}  // namespace fenk
