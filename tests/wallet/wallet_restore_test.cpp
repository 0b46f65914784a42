// Restoring from a recovery phrase and backing the wallet file up: the copy of the replaced wallet,
// the new wallet, names already taken, power losses in the middle of a restore, and backups over
// other files, missing folders and the wallet file itself.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "src/wallet.h"
#include "tests/common/windows_files.h"
#include "tests/wallet/temp_folder.h"
#include "tests/wallet/wallet_fixture.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fenk {
namespace {

using testing::MemoryFiles;

using test_temp::read_file;

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Owner, group and other bits of the file's mode; on Windows 0600 for an access list that admits
// the current user only (or where the system keeps no lists), else 0.
unsigned mode_of(const std::filesystem::path& p) {
#ifdef _WIN32
  if (!test_windows::stores_access_lists(p.parent_path())) return 0600;
  const std::string problem = test_windows::owner_only_problem(p);
  EXPECT_EQ(problem, "") << platform::path_text(p);
  return problem.empty() ? 0600 : 0;
#else
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
#endif
}

Data data_of(const std::string& text) {
  auto d = wallet::read_data(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!d) ADD_FAILURE() << d.error();
  return std::move(d).value();
}

// The phrase of a seed as a user might type it: capitals, tabs and doubled spaces.
std::string typed_phrase(const Seed& seed) {
  std::string out = "  ";
  const SecretString phrase = wallet::encode_phrase(seed);
  for (const char c : phrase.view()) {
    if (c == ' ') {
      out += (out.size() % 3 == 0) ? "\t" : "  ";
    } else {
      out += static_cast<char>(c - 'a' + 'A');
    }
  }
  return out + "\n";
}

using OnDisk = testing::DiskWallet;

TEST(WalletRestore, KeepsAByteForByteCopyAndMakesANewPlainWallet) {
  OnDisk f;
  f.wallet.record.labels[7] = "saved first";
  f.wallet.dirty = true;
  const std::string previous = testing::text_of(f.wallet.record);

  auto copy = f.wallet.restore(typed_phrase(testing::seed_of(2)), Params::main());
  ASSERT_TRUE(copy.ok()) << copy.error();
  EXPECT_EQ(*copy, f.dir / "wallet-replaced-1700000000.dat");
  EXPECT_EQ(read_file(*copy), previous);
  EXPECT_EQ(mode_of(*copy), 0600u);

  const Data now = data_of(read_file(f.wallet_file()));
  EXPECT_EQ(now, f.wallet.record);
  EXPECT_FALSE(f.wallet.dirty);
  EXPECT_EQ(now.format, 3u);
  EXPECT_EQ(now.seed, StoredSeed{StoredSeed::Plain{SecretString(ser::hex_string(testing::seed_of(2).span()))}});
  EXPECT_TRUE(now.txs.empty());
  EXPECT_TRUE(now.trail.empty());
  EXPECT_EQ(now.next, 2u);
  EXPECT_EQ(now.receive, 1u);
  EXPECT_EQ(now.labels.size(), 2u);
  ASSERT_EQ(now.programs.size(), 1002u);
  for (uint32_t i : {0u, 1u, 1001u})
    EXPECT_EQ(now.programs[i], ser::hex_string(wallet::derive_program(testing::seed_of(2), i))) << i;
  EXPECT_EQ(f.wallet.key_index.size(), 1002u);
  auto shown = f.wallet.recovery_phrase(std::nullopt);
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->view(), wallet::encode_phrase(testing::seed_of(2)).view());

  // A second restore within the same second finds the name taken and changes nothing.
  const std::string restored = read_file(f.wallet_file());
  auto again = f.wallet.restore(std::string(wallet::encode_phrase(testing::seed_of(3)).view()), Params::main());
  ASSERT_FALSE(again.ok());
#ifdef _WIN32
  EXPECT_EQ(again.error().rfind("Could not back up the current wallet: ", 0), 0u) << again.error();
#else
  EXPECT_EQ(again.error(), "Could not back up the current wallet: File exists");
#endif
  EXPECT_EQ(read_file(*copy), previous);
  EXPECT_EQ(read_file(f.wallet_file()), restored);
  EXPECT_EQ(f.wallet.record, now);
}

TEST(WalletRestore, AnUnusablePhraseOrAFailedCopyChangesNothing) {
  const std::string twelve = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  struct Case {
    std::string words;
    std::optional<MemoryFiles::Call> fail;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt,
       "That recovery phrase is not valid (mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, "
       "21, or 24)."},
      {twelve, std::nullopt, "A Fenk recovery phrase has 24 words."},
      {typed_phrase(testing::seed_of(2)), MemoryFiles::Call::Read,
       "Could not back up the current wallet: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    testing::MemoryWallet m;
    const Data before = m.wallet.record;
    m.files.fail_call = c.fail;
    auto r = m.wallet.restore(c.words, Params::main());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(m.wallet.record, before);
    EXPECT_EQ(m.files.content(testing::wallet_path()), testing::opened_wallet_text());
  }
}

// The power goes at each file call of a restore in turn: what the disk keeps always holds the old
// wallet whole, as wallet.dat or as its copy.
TEST(WalletRestore, APowerLossNeverLeavesTheOldSeedOnlyInAnEmptyCopy) {
  const std::filesystem::path copy = std::filesystem::path("data") / "wallet-replaced-1700000000.dat";
  const std::string old_text = testing::opened_wallet_text();
  for (size_t stop = 0; stop < 64; ++stop) {
    SCOPED_TRACE(stop);
    testing::MemoryWallet m;
    m.files.calls = 0;
    m.files.power_loss_at = stop;
    const bool done = m.wallet.restore(typed_phrase(testing::seed_of(2)), Params::main()).ok();
    const auto disk = m.files.after_power_loss();
    EXPECT_TRUE(disk->content(testing::wallet_path()) == old_text || disk->content(copy) == old_text);
    if (done) {
      EXPECT_EQ(disk->content(copy), old_text);
      EXPECT_EQ(data_of(disk->content(testing::wallet_path())), m.wallet.record);
      return;
    }
  }
  FAIL() << "the restore never finished";
}

TEST(WalletBackup, OverwritesAFileAndMakesItOwnerOnly) {
  OnDisk f;
  f.wallet.record.labels[9] = "in the backup";
  f.wallet.dirty = true;
  const auto destination = f.dir / "backup.dat";
  write_file(destination, std::string(100'000, 'x'));
  std::filesystem::permissions(destination, std::filesystem::perms(0644));
  ASSERT_TRUE(f.wallet.backup(destination).ok());
  EXPECT_FALSE(f.wallet.dirty);
  EXPECT_EQ(read_file(destination), testing::text_of(f.wallet.record));
  EXPECT_EQ(read_file(destination), read_file(f.wallet_file()));
  EXPECT_EQ(mode_of(destination), 0600u);

  auto missing = f.wallet.backup(f.dir / "no such folder" / "backup.dat");
  ASSERT_FALSE(missing.ok());
#ifdef _WIN32
  EXPECT_EQ(missing.error().rfind("Backup failed: ", 0), 0u) << missing.error();  // the system's own text
#else
  EXPECT_EQ(missing.error(), "Backup failed: No such file or directory");
#endif
}

TEST(WalletBackup, RefusesTheWalletFileUnderAnyName) {
  OnDisk f;
  const std::string saved = read_file(f.wallet_file());
  std::vector<std::filesystem::path> names = {f.wallet_file(), f.dir / "." / "wallet.dat"};
  // (A hard link made now would keep the file that the save before the copy replaces.)
  std::error_code ec;
  std::filesystem::create_symlink(f.wallet_file(), f.dir / "soft.dat", ec);
  if (!ec) names.push_back(f.dir / "soft.dat");
  for (const auto& name : names) {
    SCOPED_TRACE(platform::path_text(name));
    auto r = f.wallet.backup(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Backup failed: the destination is a file the node is using");
    EXPECT_EQ(read_file(f.wallet_file()), saved);
  }
  // The wallet opens as it was.
  auto again = Wallet::open(f.wallet_file(), Params::main());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->record, f.wallet.record);
}

// A folder, a pipe that nobody reads, the null device: refused at once with a text that says so,
// and the wallet file as it was.
TEST(WalletBackup, RefusesWhatIsNotARegularFileWithoutWaiting) {
  OnDisk f;
  std::filesystem::create_directory(f.dir / "folder");
#ifndef _WIN32
  const std::filesystem::path pipe = f.dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {f.dir / "folder", "Backup failed: Is a directory"},
      {pipe, "Backup failed: Not a regular file"},
      {"/dev/null", "Backup failed: Not a regular file"}};
#else
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {f.dir / "folder", "Backup failed: Not a regular file"}, {"NUL", "Backup failed: Not a regular file"}};
#endif
  const std::string saved = read_file(f.wallet_file());
  for (const auto& c : cases) {
    const std::filesystem::path& destination = c.first;
    SCOPED_TRACE(platform::path_text(destination));
    auto backup = std::async(std::launch::async, [&] { return f.wallet.backup(destination); });
    if (backup.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the backup waits";
#ifndef _WIN32
      ::close(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK));  // lets it go on
#endif
    }
    const auto r = backup.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.second);
    EXPECT_EQ(read_file(f.wallet_file()), saved);
  }
}

// In memory: a failing identity call refuses the copy; a copy elsewhere is flushed.
TEST(WalletBackup, AFailedIdentityRefusesTheCopy) {
  testing::MemoryWallet m;
  m.files.fail_call = MemoryFiles::Call::Id;
  EXPECT_EQ(m.wallet.backup("other.dat").error(), "Backup failed: Input/output error");
  m.files.fail_call.reset();
  ASSERT_TRUE(m.wallet.backup("other.dat").ok());
  EXPECT_EQ(m.files.content("other.dat"), testing::opened_wallet_text());
  EXPECT_EQ(m.files.names.at("other.dat")->durable, testing::opened_wallet_text());
}

}  // namespace
}  // namespace fenk
