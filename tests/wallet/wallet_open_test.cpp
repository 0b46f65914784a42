// Opening wallet.dat: a new wallet, older layouts brought to format 3, and every refusal, which
// leaves the file as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/wallet.h"
#include "tests/wallet/temp_folder.h"
#include "tests/wallet/wallet_fixture.h"

namespace fenk {
namespace {

using testing::MemoryFiles;
using testing::opened_wallet_record;
using testing::seed_of;
using testing::text_of;
using testing::wallet_path;

// A transaction with one input and outputs of these values.
Transaction tx_paying(const std::vector<Amount>& values, uint8_t tag = 1) {
  Transaction tx;
  tx.version = 1;
  TxIn in;
  // The tag goes into the spent txid, so transactions with the same values can still be given
  // different txids.
  in.prevout.txid.bytes[0] = tag;
  tx.inputs.push_back(in);
  // One empty witness, to go with the one input.
  tx.witnesses.emplace_back();
  for (Amount v : values) tx.outputs.push_back(TxOut{v, 0, Bytes(28, 7)});
  return tx;
}

// The txid is not part of the entry. It is the map key chosen by the caller, which lets a test
// file an entry under a malformed key.
WalletTx entry_of(const Transaction& tx) {
  WalletTx e;
  e.raw = ser::hex_string(tx.to_bytes());
  e.time = 5;
  return e;
}

// The files are declared first so that they outlive the wallet, which is given a pointer to them.
struct Opened {
  MemoryFiles files;
  Result<Wallet, std::string> wallet = Err{std::string()};
};

// Opens a wallet file holding `text` on the main network.
std::unique_ptr<Opened> open_text(const std::string& text, const Params& params = Params::main()) {
  // Held on the heap because the environment takes the address of `files`, which must stay the
  // same when the result is returned.
  auto o = std::make_unique<Opened>();
  o->files.put(wallet_path(), text);
  WalletEnv env;
  env.files = &o->files;
  // This seed differs from the fixture's seed_of(1), so a wallet made anew by mistake could not
  // pass for the one in the file.
  env.random = testing::random_giving(seed_of(99));
  o->wallet = Wallet::open(wallet_path(), params, env);
  return o;
}

// Opens the record and expects a refusal with `text` that wrote nothing.
void expect_refused(const Data& d, const std::string& text) {
  const std::string before = text_of(d);
  auto o = open_text(before);
  // A failed ASSERT leaves only this helper; the calling test goes on with its next case.
  ASSERT_FALSE(o->wallet.ok());
  EXPECT_EQ(o->wallet.error(), text);
  EXPECT_EQ(o->files.content(wallet_path()), before);
  EXPECT_EQ(o->files.names.size(), 1u);  // no wallet.tmp either
}

TEST(WalletOpen, NoFileMakesAndSavesANewWallet) {
  MemoryFiles files;
  WalletEnv env;
  env.files = &files;
  env.random = testing::random_giving(seed_of(1));
  auto w = Wallet::open(wallet_path(), Params::main(), env);
  ASSERT_TRUE(w.ok()) << w.error();
  const Data& d = w->record;
  EXPECT_EQ(files.content(wallet_path()), text_of(d));  // on disk at once
  EXPECT_FALSE(w->dirty);
  EXPECT_EQ(d.format, 3u);
  EXPECT_EQ(d.network, "main");
  // Creation uses up indexes 0 and 1 for the two labelled addresses, so 2 is the next free index
  // and 1 the latest one given for receiving.
  EXPECT_EQ(d.next, 2u);
  EXPECT_EQ(d.receive, 1u);
  EXPECT_EQ(d.labels, (std::map<uint32_t, std::string>{{0, "Mining"}, {1, "Your address"}}));
  EXPECT_TRUE(d.contacts.empty() && d.trail.empty() && d.txs.empty());
  ASSERT_EQ(d.programs.size(), 1002u);  // indexes 0 to next + 999
  const Seed seed = seed_of(1);
  EXPECT_EQ(std::get<StoredSeed::Plain>(d.seed.value).hex.view(), ser::hex_string(seed.span()));
  // These programs are really derived by the open, unlike those of opened_wallet_text, so they can
  // be compared with derive_program.
  for (uint32_t i : {0u, 1u, 500u, 1001u})
    EXPECT_EQ(d.programs[i], ser::hex_string(wallet::derive_program(seed, i))) << i;
  EXPECT_EQ(w->key_index.size(), 1002u);
}

TEST(WalletOpen, AnOpenedWalletIsSavedCleanWithItsTablesBuilt) {
  auto o = open_text(testing::opened_wallet_text());
  ASSERT_TRUE(o->wallet.ok()) << o->wallet.error();
  const Wallet& w = *o->wallet;
  EXPECT_FALSE(w.dirty);
  EXPECT_EQ(w.key_index.size(), 1002u);
  // The index maps a program back to its place in the list, the reverse of program_at.
  EXPECT_EQ(w.key_index.at(wallet::program_at(w.record.programs, 7)), 7u);
  EXPECT_EQ(w.hrp, "fenk");
  EXPECT_EQ(w.genesis, Params::main().genesis_hash);
  // The fixture text is what a save of this record writes, so the content is the same whether or
  // not the open saves again.
  EXPECT_EQ(o->files.content(wallet_path()), testing::opened_wallet_text());
  EXPECT_FALSE(o->files.exists(std::filesystem::path("data") / "wallet.tmp"));
}

TEST(WalletOpen, ARefusedRandomDrawCreatesNothing) {
  MemoryFiles files;
  WalletEnv env;
  env.files = &files;
  env.random = testing::random_giving(seed_of(1), false);
  auto w = Wallet::open(wallet_path(), Params::main(), env);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "The system random source failed.");
  // The draw comes before the first create, so its failure leaves neither a wallet nor a temporary
  // file.
  EXPECT_TRUE(files.names.empty());
  EXPECT_EQ(files.calls, 1u);  // the read only
}

TEST(WalletOpen, FormatOneProgramsAreCutAndMasked) {
  Data d = opened_wallet_record();
  d.format = 1;
  std::vector<std::string> expected;
  for (std::string& p : d.programs) {
    // The old layout kept 32 bytes; the extra bytes and the low bits of byte 27 go.
    std::string old = p;
    // Digits 54 and 55 spell byte 27, so digit 55 is its low half, which is 0 in the fixture. The
    // eight digits added next are bytes 28 to 31. A program ending in "a0" is thus stored as
    // "af0123abcd" and must come back ending in "a0".
    old[55] = 'f';
    old += "0123abcd";
    expected.push_back(p);
    p = old;
  }
  auto o = open_text(text_of(d));
  ASSERT_TRUE(o->wallet.ok()) << o->wallet.error();
  EXPECT_EQ(o->wallet->record.programs, expected);
  EXPECT_EQ(o->wallet->record.format, 3u);
  // The converted record is written during the open, so the file does not stay in the old layout
  // until some later save.
  EXPECT_EQ(o->files.content(wallet_path()), testing::opened_wallet_text());
}

TEST(WalletOpen, FormatTwoDerivesPlainProgramsAgainAndRefusesASealedSeed) {
  Data d = opened_wallet_record();
  d.format = 2;
  // In format 3 this entry would be refused as damage. That it opens here shows that the old list
  // is dropped undecoded and built again from the plain seed.
  d.programs = {"not even hex"};
  auto o = open_text(text_of(d));
  ASSERT_TRUE(o->wallet.ok()) << o->wallet.error();
  const Data& opened = o->wallet->record;
  EXPECT_EQ(opened.format, 3u);
  ASSERT_EQ(opened.programs.size(), 1002u);
  for (uint32_t i : {0u, 1001u})
    EXPECT_EQ(opened.programs[i], ser::hex_string(wallet::derive_program(seed_of(1), i))) << i;
  EXPECT_EQ(o->files.content(wallet_path()), text_of(opened));

  // The record is still format 2. A sealed seed cannot be read without its passphrase, so the
  // programs cannot be derived again and the open has to refuse.
  d.seed.value = StoredSeed::Encrypted{"00", "00", "00", 8, 1};
  expect_refused(d,
                 "This wallet was made by a test version of Fenk (0.2.0) and has a passphrase. Open it in 0.2.0, "
                 "write down the recovery phrase, and restore from that here. The wallet file has not been changed.");
}

TEST(WalletOpen, RefusalsOfFormatAndNetwork) {
  // The numbers just outside the accepted range of 1 to 3. Format 0 gets the same message as a
  // newer one.
  for (uint32_t format : {0u, 4u}) {
    Data d = opened_wallet_record();
    d.format = format;
    expect_refused(d, "This wallet was made by a newer version of Fenk.");
  }
  Data d = opened_wallet_record();
  d.network = "test";
  expect_refused(d, "This wallet belongs to a different network.");
  // Names are compared exactly, so a difference in case alone is another network.
  d.network = "Main";
  expect_refused(d, "This wallet belongs to a different network.");
}

TEST(WalletOpen, EntriesThatDoNotDecodeAreDamage) {
  const Transaction tx = tx_paying({5});
  const std::string txid = tx.txid().to_hex();
  // The changes run later, in the loop below. Those that use `tx` and `txid` hold them by
  // reference, so both must live until that loop ends.
  std::vector<std::pair<std::string, std::function<void(Data&)>>> cases = {
      {"program of 27 bytes", [](Data& d) { d.programs[3].resize(54); }},
      {"program not hex", [](Data& d) { d.programs[3][0] = 'g'; }},
      {"format 1 program of 28 bytes", [](Data& d) { d.format = 1; }},
      {"raw one byte too many", [&](Data& d) { d.txs[txid] = entry_of(tx), d.txs[txid].raw += "00"; }},
      {"raw odd digits", [&](Data& d) { d.txs[txid] = entry_of(tx), d.txs[txid].raw += "0"; }},
      {"raw cut short", [&](Data& d) { d.txs[txid] = entry_of(tx), d.txs[txid].raw.resize(20); }},
      {"key of 63 digits", [&](Data& d) { d.txs[txid.substr(1)] = entry_of(tx); }},
      {"key not hex", [&](Data& d) { d.txs[std::string(64, 'x')] = entry_of(tx); }},
      // Damage that would stop the program later.
      {"keys equal but for case",
       [&](Data& d) {
         // The two keys differ only if the txid has a digit from a to f; otherwise the map would
         // hold a single entry. The cast is needed because toupper is undefined for negative char
         // values.
         std::string upper = txid;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d.txs[txid] = entry_of(tx);
         d.txs[upper] = entry_of(tx);
       }},
      {"next beyond the programs and 1,000", [](Data& d) { d.next = 1002 + 1001; }},
      {"next of billions", [](Data& d) { d.next = 4'000'000'000u; }},
      {"an output over the money limit",
       [](Data& d) {
         // One unit over the limit, filed under the transaction's own txid so that nothing but the
         // amount is wrong.
         const Transaction t = tx_paying({kMaxMoney + 1});
         d.txs[t.txid().to_hex()] = entry_of(t);
       }},
      {"outputs summing over the money limit",
       [](Data& d) {
         // Each output is within the limit by itself; only their sum is one unit over.
         const Transaction t = tx_paying({kMaxMoney, 1});
         d.txs[t.txid().to_hex()] = entry_of(t);
       }},
      {"sealed seed without programs",
       [](Data& d) {
         d.seed.value = StoredSeed::Encrypted{"00", "00", "00", 8, 1};
         d.programs.clear();
         // Next and the labels are cleared too, so that neither points past the empty list and the
         // missing programs alone cause the refusal.
         d.next = 0;
         d.labels.clear();
       }},
      {"sealed seed with a label beyond the programs",
       [](Data& d) {
         d.seed.value = StoredSeed::Encrypted{"00", "00", "00", 8, 1};
         // Programs cover indexes 0 to 1,001, so 1,002 is the first without one, and a sealed seed
         // cannot derive it during the open.
         d.labels[1002] = "beyond";
       }},
  };
  for (auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from a fresh, valid record, so damage from one case does not carry over to
    // the next.
    Data d = opened_wallet_record();
    change(d);
    expect_refused(d, "wallet file is damaged");
  }
}

TEST(WalletOpen, DamageThatIsMendedOrAllowed) {
  // Exactly the limit, which is still allowed.
  const Transaction tx = tx_paying({kMaxMoney});
  std::string upper = tx.txid().to_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Data d = opened_wallet_record();
  // An upper-case key is accepted when it stands alone. Only together with its lower-case twin,
  // where two entries would claim one txid, is it damage.
  d.txs[upper] = entry_of(tx);
  // One more, 2,003, is refused as damage. The sealed seed set below keeps the open from deriving
  // anything.
  d.next = 1002 + 1000;  // at the bound: a top-up of 1,000 keys would follow with a plain seed
  d.seed.value = StoredSeed::Encrypted{"00", "00", "00", 8, 1};
  auto o = open_text(text_of(d));
  ASSERT_TRUE(o->wallet.ok()) << o->wallet.error();
  const Wallet& w = *o->wallet;
  // Keys are kept in the display form of the txid.
  ASSERT_EQ(w.record.txs.size(), 1u);
  EXPECT_EQ(w.record.txs.begin()->first, tx.txid().to_hex());
  // The decoded table is keyed by the txid itself, so the case of the key in the file does not
  // matter here.
  EXPECT_EQ(w.decoded.at(tx.txid()), tx);
}

TEST(WalletOpen, AFileThatDoesNotReadAsAWalletIsDamagedAndUntouched) {
  const std::string good = testing::opened_wallet_text();
  const std::string suffix = "). It has not been changed. Restore it from a backup.";
  // The wallet text is a single line and columns count from 1, so a text cut after 100 characters
  // ends at column 101. The last case builds its zero byte with a count because a "\0" literal
  // would append nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of file at line 1 column 1"},
      {good.substr(0, 1), "unexpected end of file at line 1 column 2"},
      {good.substr(0, 100), "unexpected end of file at line 1 column 101"},
      {good.substr(0, good.size() - 1), "unexpected end of file at line 1 column " + std::to_string(good.size())},
      {"\xef\xbb\xbf" + good, "expected a value at line 1 column 1"},
      {good + std::string(1, '\0'), "trailing characters at line 1 column " + std::to_string(good.size() + 1)},
  };
  for (const auto& [text, reason] : cases) {
    // The empty text matters most: a file that exists but holds nothing is damage, not a missing
    // wallet, and must not be replaced by a new one.
    auto o = open_text(text);
    ASSERT_FALSE(o->wallet.ok());
    EXPECT_EQ(o->wallet.error(), platform::path_text(wallet_path()) + " is damaged (" + reason + suffix);
    EXPECT_EQ(o->files.content(wallet_path()), text);
    EXPECT_EQ(o->files.names.size(), 1u);
  }
}

TEST(WalletOpen, AReadFailureIsReportedAndNothingIsWritten) {
  MemoryFiles files;
  files.put(wallet_path(), testing::opened_wallet_text());
  // The failure carries false where a missing file carries true. Were the two confused, the open
  // would make a new wallet over the existing one.
  files.fail_call = MemoryFiles::Call::Read;
  WalletEnv env;
  env.files = &files;
  auto w = Wallet::open(wallet_path(), Params::main(), env);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "Cannot read wallet: Input/output error");
  EXPECT_EQ(files.calls, 1u);
}

TEST(WalletOpen, AFolderInThePlaceOfTheWallet) {
  testing::TempFolder dir;
  const auto path = dir / "wallet.dat";
  std::filesystem::create_directory(path);
  // No environment is given, so this open goes through the platform's own files.
  auto w = Wallet::open(path, Params::main());
  ASSERT_FALSE(w.ok());
  // rfind with position 0 tests for a prefix. The rest is the system's own wording, which differs
  // between platforms.
  EXPECT_EQ(w.error().rfind("Cannot read wallet: ", 0), 0u) << w.error();
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(std::filesystem::exists(dir / "wallet.tmp"));
}

#ifndef _WIN32
TEST(WalletOpen, AnUnreadableWallet) {
  testing::TempFolder dir;
  const auto locked = dir / "locked" / "wallet.dat";
  std::filesystem::create_directory(dir / "locked");
  {
    // The inner block ends the life of the file handle before the rights are taken away.
    auto f = platform::create_private(locked);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_all(std::span(reinterpret_cast<const uint8_t*>("{}"), 2)).ok());
  }
  // Only the file loses its rights. Its folder stays writable, so a wallet.tmp could still be made
  // there, which gives the last check its meaning. Root reads files whatever their mode, hence the
  // trial read that may skip the test.
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  if (platform::open_read(locked).ok()) GTEST_SKIP() << "running with rights that read any file";
  auto u = Wallet::open(locked, Params::main());
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), "Cannot read wallet: Permission denied");
  EXPECT_FALSE(std::filesystem::exists(dir / "locked" / "wallet.tmp"));
}
#endif

}  // namespace
}  // namespace fenk
