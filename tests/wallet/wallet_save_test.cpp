// Saving: each failing step leaves the previous file or the new one whole and the wallet dirty;
// autosave's timing; what survives a power loss in the middle of handing out addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/wallet.h"
#include "tests/common/windows_files.h"
#include "tests/wallet/temp_folder.h"
#include "tests/wallet/wallet_fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fenk {
namespace {

using testing::MemoryFiles;
using testing::wallet_path;

const std::filesystem::path& tmp_path() {
  static const std::filesystem::path p = std::filesystem::path("data") / "wallet.tmp";
  return p;
}

using Fixture = testing::MemoryWallet;

TEST(WalletSave, AFailingStepKeepsTheOldFileAndTheWalletDirty) {
  using Call = MemoryFiles::Call;
  for (Call call : {Call::Create, Call::Write, Call::Sync, Call::Close, Call::Rename}) {
    SCOPED_TRACE(static_cast<int>(call));
    Fixture f;
    const std::string before = f.files.content(wallet_path());
    f.wallet.record.labels[5] = "changed";
    f.wallet.dirty = true;
    f.files.fail_call = call;
    auto r = f.wallet.save();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Cannot save wallet: Input/output error");
    EXPECT_TRUE(f.wallet.dirty);
    EXPECT_EQ(f.files.content(wallet_path()), before);
    // A flush that failed made nothing durable either.
    EXPECT_EQ(f.files.after_power_loss()->content(wallet_path()), before);
    if (call == Call::Rename) {
      EXPECT_EQ(f.files.content(tmp_path()), testing::text_of(f.wallet.record));
    }

    f.files.fail_call.reset();
    ASSERT_TRUE(f.wallet.save().ok());
    EXPECT_FALSE(f.wallet.dirty);
    EXPECT_EQ(f.files.content(wallet_path()), testing::text_of(f.wallet.record));
    EXPECT_FALSE(f.files.exists(tmp_path()));
  }
}

TEST(WalletSave, AFailingFolderFlushReportsButTheNewFileIsInPlace) {
  Fixture f;
  f.wallet.record.labels[5] = "changed";
  f.wallet.dirty = true;
  f.files.fail_call = MemoryFiles::Call::SyncFolder;
  auto r = f.wallet.save();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot save wallet: Input/output error");
  EXPECT_TRUE(f.wallet.dirty);
  EXPECT_EQ(f.files.content(wallet_path()), testing::text_of(f.wallet.record));
  f.files.fail_call.reset();
  ASSERT_TRUE(f.wallet.save().ok());
  EXPECT_FALSE(f.wallet.dirty);
  EXPECT_EQ(f.files.after_power_loss()->content(wallet_path()), testing::text_of(f.wallet.record));
}

TEST(WalletSave, AutosaveWaitsFiveWholeSecondsAndRetriesAfterAFailure) {
  Fixture f;
  const uint64_t saved_at = f.clock.monotonic_nanos();
  f.wallet.autosave();  // clean: nothing to do
  f.wallet.record.labels[5] = "changed";
  f.wallet.dirty = true;
  const size_t calls = f.files.calls;
  f.clock.set_nanos(saved_at + 4'900'000'000);
  f.wallet.autosave();
  EXPECT_EQ(f.files.calls, calls);
  EXPECT_TRUE(f.wallet.dirty);

  f.clock.set_nanos(saved_at + 5'000'000'000);
  f.files.fail_call = MemoryFiles::Call::Create;
  ::testing::internal::CaptureStderr();
  f.wallet.autosave();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cannot save wallet: Input/output error\n");
  EXPECT_TRUE(f.wallet.dirty);
  f.files.fail_call.reset();
  f.wallet.autosave();
  EXPECT_FALSE(f.wallet.dirty);
  EXPECT_EQ(f.wallet.last_save, saved_at + 5'000'000'000);
  EXPECT_EQ(f.files.content(wallet_path()), testing::text_of(f.wallet.record));
}

// The power goes at each call of a run of new_address in turn; the files as a restart finds them
// open, and list every address handed out before the loss.
TEST(WalletSave, EveryAddressHandedOutSurvivesAPowerLoss) {
  constexpr int kAddresses = 3;
  size_t calls_of_run = 0;
  for (size_t stop = 0;; ++stop) {
    SCOPED_TRACE(stop);
    Fixture f;
    const size_t start = f.files.calls;
    f.files.power_loss_at = start + stop;
    std::vector<std::string> handed_out;
    for (int i = 0; i < kAddresses; ++i) {
      auto a = f.wallet.new_address("label " + std::to_string(i));
      if (!a) break;
      handed_out.push_back(*a);
    }
    auto image = f.files.after_power_loss();
    WalletEnv env;
    env.files = image.get();
    auto reopened = Wallet::open(wallet_path(), Params::main(), env);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    const auto listed = reopened->addresses();
    for (const std::string& address : handed_out) {
      EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& p) { return p.first == address; }))
          << address;
    }
    if (handed_out.size() == kAddresses) {
      calls_of_run = f.files.calls - start;
      EXPECT_EQ(stop, calls_of_run);  // the first stop past the whole run
      break;
    }
    ASSERT_LT(stop, 100u);
  }
  EXPECT_EQ(calls_of_run, 3u * 6u);  // create, write, flush, close, rename, folder flush per save
}

TEST(WalletSave, OnDiskTheFilesAreOwnerOnlyAndNoTemporaryIsLeft) {
  testing::TempFolder dir;
  const auto path = dir / "wallet.dat";
  {
    auto f = platform::create_private(path);
    ASSERT_TRUE(f.ok());
    const std::string& text = testing::opened_wallet_text();
    ASSERT_TRUE(f->write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).ok());
  }
#ifndef _WIN32
  const mode_t old_mask = ::umask(022);
  // A wider wallet.tmp left behind is narrowed before the new content goes in.
  {
    auto f = platform::create_private(dir / "wallet.tmp");
    ASSERT_TRUE(f.ok());
  }
  std::filesystem::permissions(dir / "wallet.tmp", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                       std::filesystem::perms::others_read);
#endif
  auto w = Wallet::open(path, Params::main());
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_TRUE(w->new_address("x").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "wallet.tmp"));
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A new wallet's file too.
  auto fresh = Wallet::open(dir / "new.dat", Params::regtest());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(std::filesystem::status(dir / "new.dat").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ::umask(old_mask);
#endif
}

#ifdef _WIN32
// Another program reading wallet.dat without delete sharing: a save waits a little for it to close,
// and a reader that stays keeps the old file whole and the wallet dirty.
TEST(WalletSave, OnWindowsASaveWaitsBrieflyForAReaderOfTheFile) {
  testing::DiskWallet f;
  f.wallet.record.labels[5] = "first";
  f.wallet.dirty = true;
  {
    test_windows::HeldFile reader(f.wallet_file());
    ASSERT_TRUE(reader.is_open());
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      reader.close();
    });
    const auto saved = f.wallet.save();
    closer.join();
    ASSERT_TRUE(saved.ok()) << saved.error();
  }
  EXPECT_FALSE(f.wallet.dirty);
  EXPECT_EQ(test_temp::read_file(f.wallet_file()), testing::text_of(f.wallet.record));

  const std::string before = test_temp::read_file(f.wallet_file());
  f.wallet.record.labels[5] = "second";
  f.wallet.dirty = true;
  test_windows::HeldFile reader(f.wallet_file());
  ASSERT_TRUE(reader.is_open());
  const auto refused = f.wallet.save();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Cannot save wallet: ", 0), 0u) << refused.error();
  EXPECT_TRUE(f.wallet.dirty);
  EXPECT_EQ(reader.read_all(), before);
}
#endif

}  // namespace
}  // namespace fenk
