// Opening chain.db: new files, reopening, foreign and old files, damaged rows, and flushing.
#include <gtest/gtest.h>

#include <map>

#include "tests/chain/chain_fixture.h"

namespace fenk {
namespace {

using testing_chain::ChainBuilder;
using testing_chain::HeaderMaker;
using Rows = std::vector<std::pair<Bytes, Bytes>>;

// Copies a whole table into byte vectors, so the rows outlive the transaction and can be compared
// by value after the database was closed and opened again.
template <class Def>
Rows dump_table(const tolv::ReadTransaction& txn, const Def& def) {
  Rows rows;
  auto table = txn.open_table(def);
  EXPECT_TRUE(table.ok()) << table.error().to_string();
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value, so
  // a failed open returns by hand before the table is used.
  if (!table.ok()) return rows;
  auto range = table->iter();
  EXPECT_TRUE(range.ok());
  for (;;) {
    auto e = range->next();
    EXPECT_TRUE(e.ok());
    if (!e.ok() || !*e) break;
    const auto k = (*e)->first.bytes();
    const auto v = (*e)->second.bytes();
    rows.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
  }
  return rows;
}

// Every row of the five tables, by table name.
std::map<std::string, Rows> dump(Chain& chain) {
  // One read transaction serves all the tables, so the dump shows a single state of the database.
  auto txn = ChainTestAccess::db(chain).begin_read();
  EXPECT_TRUE(txn.ok());
  std::map<std::string, Rows> out;
  out["headers"] = dump_table(*txn, chain::HEADERS);
  out["blocks"] = dump_table(*txn, chain::BLOCKS);
  out["undo"] = dump_table(*txn, chain::UNDO);
  out["coins"] = dump_table(*txn, chain::COINS);
  out["meta"] = dump_table(*txn, chain::META);
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes bytes_of(const Hash256& h) { return Bytes(h.bytes.begin(), h.bytes.end()); }

// Runs `edit` on the open database of `chain` in one committed write transaction.
template <class F>
void edit_rows(Chain& chain, F edit) {
  auto txn = ChainTestAccess::db(chain).begin_write();
  ASSERT_TRUE(txn.ok());
  {
    // The tables are closed by the end of this block, before the transaction they belong to is
    // committed.
    auto headers = txn->open_table(chain::HEADERS);
    auto meta = txn->open_table(chain::META);
    ASSERT_TRUE(headers.ok() && meta.ok());
    // The edit goes past the chain's index in memory, which keeps its old values; the change shows
    // at the next open.
    edit(*headers, *meta);
  }
  ASSERT_TRUE(std::move(*txn).commit().ok());
}

void remove_format(tolv::Table<std::array<uint8_t, 32>, tolv::ByteView>&,
                   tolv::Table<std::string_view, tolv::ByteView>& meta) {
  ASSERT_TRUE(meta.remove(std::string_view("format")).ok());
}

TEST(ChainOpenTest, NewFileGetsTheGenesisRowsInOneDurableCommitAndReopenChangesNothing) {
  ChainBuilder b(ChainBuilder::Where::File);
  std::map<std::string, Rows> first;
  {
    auto chain = b.open();
    ASSERT_TRUE(chain);
    // The genesis rows, the format and the tip must share one commit, because a stop between two
    // commits would leave a file with only part of them.
    ASSERT_EQ(b.log->records.size(), 1u);
    EXPECT_EQ(b.log->records[0], (CommitRecord{CommitKind::Open, tolv::Durability::Immediate, true}));
    first = dump(*chain);
    const Hash256 g = b.params.genesis_hash;
    const HeaderRecord rec{b.params.genesis.header, 0, header_status::DATA};
    const auto rec_bytes = rec.to_bytes();
    EXPECT_EQ(first["headers"], (Rows{{bytes_of(g), Bytes(rec_bytes.begin(), rec_bytes.end())}}));
    EXPECT_EQ(first["blocks"], (Rows{{bytes_of(g), b.params.genesis.to_bytes()}}));
    EXPECT_TRUE(first["undo"].empty());
    EXPECT_TRUE(first["coins"].empty());
    // Rows come back in key order, format before tip. Later tests rely on this when they read the
    // format as row 0.
    EXPECT_EQ(first["meta"], (Rows{{bytes_of("format"), Bytes{4}}, {bytes_of("tip"), bytes_of(g)}}));

    EXPECT_EQ(chain->active(), std::vector<Hash256>{g});
    EXPECT_EQ(chain->best_headers(), std::vector<Hash256>{g});
    const HeaderEntry* e = chain->header_entry(g);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->linked);
    EXPECT_EQ(e->status, header_status::DATA);
    EXPECT_TRUE(chain->candidates().empty());
    EXPECT_FALSE(chain->held_back());
    EXPECT_FALSE(chain->upgrade_needed());
    EXPECT_EQ(chain->non_durable_commits(), 0u);
  }
  auto again = b.open();
  ASSERT_TRUE(again);
  EXPECT_EQ(dump(*again), first);
}

TEST(ChainOpenTest, SecondOpenInThisProcessIsRefused) {
  ChainBuilder b(ChainBuilder::Where::File);
  auto chain = b.open();
  ASSERT_TRUE(chain);
  auto second = b.try_open();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Another copy of Fenk is already using this data folder.");
}

TEST(ChainOpenTest, UnopenablePathNamesThePathAndTheEngineText) {
  ChainBuilder b(ChainBuilder::Where::File);
  ChainOptions options;
  options.clock = b.clock;
  const auto path = b.dir->path() / "missing" / "chain.db";
  // Chain::open gets the path directly, since the builder would use its own. The folder "missing"
  // does not exist, and the open does not create it.
  auto r = Chain::open(b.params, path, std::move(options));
  ASSERT_FALSE(r.ok());
  // In C++20 u8string holds char8_t, which std::string cannot take directly, so the characters are
  // copied one by one. The rfind from position 0 below tests for a prefix and leaves the engine's
  // own text open.
  const std::u8string path_text = path.u8string();
  EXPECT_EQ(r.error().rfind("Cannot open " + std::string(path_text.begin(), path_text.end()) + ": ", 0), 0u)
      << r.error();
}

TEST(ChainOpenTest, OnlyAnotherNetworksGenesisIsReplaced) {
  ChainBuilder b(ChainBuilder::Where::Memory, Params::test());
  { ASSERT_TRUE(b.open()); }
  // Only the params change; the memory disk stays, so the main network opens the file that the
  // test network wrote.
  b.params = Params::main();
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const Hash256 g = b.params.genesis_hash;
  auto rows = dump(*chain);
  ASSERT_EQ(rows["headers"].size(), 1u);
  EXPECT_EQ(rows["headers"][0].first, bytes_of(g));
  EXPECT_EQ(rows["blocks"], (Rows{{bytes_of(g), b.params.genesis.to_bytes()}}));
  EXPECT_EQ(rows["meta"], (Rows{{bytes_of("format"), Bytes{4}}, {bytes_of("tip"), bytes_of(g)}}));
  EXPECT_EQ(chain->tip_hash(), g);
}

TEST(ChainOpenTest, AnotherNetworksLongerChainIsRefused) {
  ChainBuilder b(ChainBuilder::Where::Memory, Params::test());
  {
    auto chain = b.open();
    ASSERT_TRUE(chain);
    // One header above genesis is enough to turn the replacement of a foreign genesis into a
    // refusal.
    ChainBuilder::extend(*chain, 1);
    ASSERT_TRUE(chain->flush().ok());
  }
  b.params = Params::main();
  auto r = b.try_open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "database error: this data folder belongs to a different network");
}

TEST(ChainOpenTest, MissingFormatOnALongerChainIsTheOldVersion) {
  ChainBuilder b;
  std::map<std::string, Rows> before;
  {
    auto chain = b.open();
    ASSERT_TRUE(chain);
    ChainBuilder::extend(*chain, 1);
    edit_rows(*chain, remove_format);
    // Taken after the format row is gone, so this is the state the refused open has to leave
    // behind.
    before = dump(*chain);
  }
  auto r = b.try_open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "This block chain was made by a test version of Fenk from before 0.4.0 and cannot be used. Delete "
            "chain.db from the data folder and open Fenk again. Keep wallet.dat.");
  // The open's write transaction was abandoned: nothing changed.
  auto db = tolv::Database::open(std::make_unique<tolv::testing::MemBackend>(b.disk), false, 4096, std::nullopt,
                                 1 << 20, 1 << 20, [](tolv::RepairControl&) {});
  // Opened through the engine, because Chain::open refuses this file.
  ASSERT_TRUE(db.ok());
  auto txn = db->begin_read();
  ASSERT_TRUE(txn.ok());
  EXPECT_EQ(dump_table(*txn, chain::META), before["meta"]);
  EXPECT_EQ(dump_table(*txn, chain::HEADERS), before["headers"]);
}

TEST(ChainOpenTest, WrongFormatValuesOnAGenesisOnlyFileAreRewritten) {
  // Only the single byte 4 counts as the format: an empty value, another number, and a 4 with a
  // byte after it are all wrong. With genesis alone in the file they are rewritten instead of
  // refused.
  for (const Bytes& value : {Bytes{}, Bytes{3}, Bytes{4, 0}}) {
    ChainBuilder b;
    {
      auto chain = b.open();
      ASSERT_TRUE(chain);
      edit_rows(*chain, [&](auto&, auto& meta) {
        ASSERT_TRUE(meta.insert(std::string_view("format"), tolv::ByteView(value)).ok());
      });
    }
    auto chain = b.open();
    ASSERT_TRUE(chain);
    EXPECT_EQ(dump(*chain)["meta"][0], (std::pair<Bytes, Bytes>{bytes_of("format"), Bytes{4}}));
  }
  ChainBuilder b;
  {
    auto chain = b.open();
    ASSERT_TRUE(chain);
    // A missing row is treated like a wrong value as long as genesis is alone.
    edit_rows(*chain, remove_format);
  }
  auto chain = b.open();
  ASSERT_TRUE(chain);
  EXPECT_EQ(dump(*chain)["meta"][0], (std::pair<Bytes, Bytes>{bytes_of("format"), Bytes{4}}));
}

TEST(ChainOpenTest, DamagedRowsAndTips) {
  // Each case damages a database with two headers above genesis and gives the error of the next
  // open. The text is a function because some messages contain a hash that is known only once the
  // headers exist.
  struct Case {
    std::string name;
    std::function<void(Chain&, const std::vector<Hash256>&)> damage;
    std::function<std::string(const std::vector<Hash256>&)> text;
  };
  auto set_tip = [](Bytes value) {
    return [value](Chain& c, const std::vector<Hash256>&) {
      edit_rows(c, [&](auto&, auto& meta) {
        ASSERT_TRUE(meta.insert(std::string_view("tip"), tolv::ByteView(value)).ok());
      });
    };
  };
  auto fixed = [](std::string t) { return [t](const std::vector<Hash256>&) { return t; }; };
  // A tip of the wrong length, one of the right length that is in no header row, and no tip at all
  // are reported alike.
  const std::vector<Case> cases = {
      {"tip of 31 bytes", set_tip(Bytes(31, 0)), fixed("database error: chain tip is missing")},
      {"tip not indexed", set_tip(Bytes(32, 7)), fixed("database error: chain tip is missing")},
      {"tip removed",
       [](Chain& c, const std::vector<Hash256>&) {
         edit_rows(c, [](auto&, auto& meta) { ASSERT_TRUE(meta.remove(std::string_view("tip")).ok()); });
       },
       fixed("database error: chain tip is missing")},
      {"short header row",
       [](Chain& c, const std::vector<Hash256>& h) {
         edit_rows(c, [&](auto& headers, auto&) {
           ASSERT_TRUE(headers.insert(h[1].bytes, tolv::ByteView(Bytes(90, 0))).ok());
         });
       },
       fixed("database error: decode error: unexpected end of data")},
      {"lost row",
       [](Chain& c, const std::vector<Hash256>& h) {
         // With h[0] gone, the parent of h[1] is not in the index. The message names the child,
         // not the lost row.
         edit_rows(c, [&](auto& headers, auto&) { ASSERT_TRUE(headers.remove(h[0].bytes).ok()); });
       },
       [](const std::vector<Hash256>& h) { return "database error: stored header " + h[1].to_hex() + " has no parent"; }},
      {"stored heights swapped",
       [](Chain& c, const std::vector<Hash256>& h) {
         const HeaderEntry e0 = *c.header_entry(h[0]);
         const HeaderEntry e1 = *c.header_entry(h[1]);
         edit_rows(c, [&](auto& headers, auto&) {
           // Rows are loaded by stored height. h[1] now claims 1 and comes before h[0], which
           // claims 2, so its parent is not in the index yet, though both rows exist.
           const auto r0 = HeaderRecord{e0.header, 2, 0}.to_bytes();
           const auto r1 = HeaderRecord{e1.header, 1, 0}.to_bytes();
           ASSERT_TRUE(headers.insert(h[0].bytes, tolv::ByteView(r0)).ok());
           ASSERT_TRUE(headers.insert(h[1].bytes, tolv::ByteView(r1)).ok());
         });
       },
       [](const std::vector<Hash256>& h) { return "database error: stored header " + h[1].to_hex() + " has no parent"; }},
      {"genesis row removed",
       [](Chain& c, const std::vector<Hash256>&) {
         edit_rows(c, [&](auto& headers, auto&) {
           // Without its own genesis row the file counts as another network's, and the two headers
           // left in it keep it from being started afresh.
           ASSERT_TRUE(headers.remove(c.params().genesis_hash.bytes).ok());
         });
       },
       fixed("database error: this data folder belongs to a different network")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainBuilder b;
    std::vector<Hash256> hashes;
    {
      auto chain = b.open();
      ASSERT_TRUE(chain);
      hashes = ChainBuilder::extend(*chain, 2);
      // The open chain does not take in the damage, and the end of the block closes it, so the
      // second open has only the rows to go by.
      c.damage(*chain, hashes);
    }
    auto r = b.try_open();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text(hashes));
  }
}

TEST(ChainOpenTest, TableOfOtherTypesIsAStorageError) {
  ChainBuilder b;
  {
    // The file is made with the engine alone, since a chain would create its tables with the right
    // types.
    auto db = tolv::Database::open(std::make_unique<tolv::testing::MemBackend>(b.disk), true, 4096, std::nullopt,
                                   1 << 20, 1 << 20, [](tolv::RepairControl&) {});
    ASSERT_TRUE(db.ok());
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.ok());
    { ASSERT_TRUE(txn->open_table(tolv::TableDefinition<CoinsKey, tolv::ByteView>("coins2")).ok()); }
    {
      // The name is right but the key is text, where the chain's headers table has 32-byte keys.
      // No rows are needed: the types alone make the chain's open fail.
      auto t = txn->open_table(tolv::TableDefinition<std::string_view, tolv::ByteView>("headers"));
      ASSERT_TRUE(t.ok());
    }
    ASSERT_TRUE(std::move(*txn).commit().ok());
  }
  auto r = b.try_open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("database error: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("headers"), std::string::npos) << r.error();
}

TEST(ChainOpenTest, EqualStoredHeightsLoadInHashOrder) {
  ChainBuilder b;
  Hash256 x, y;
  {
    auto chain = b.open();
    ASSERT_TRUE(chain);
    x = ChainBuilder::extend(*chain, 1, &b.params.genesis_hash, 1)[0];
    y = ChainBuilder::extend(*chain, 1, &b.params.genesis_hash, 2)[0];
    ASSERT_TRUE(chain->flush().ok());
  }
  auto chain = b.open();
  ASSERT_TRUE(chain);
  // The rows do not keep the order of arrival. x came first, but after the reopen the lower hash
  // takes sequence 1, so the best of the two can change.
  const Hash256 low = std::min(x, y), high = std::max(x, y);
  EXPECT_EQ(chain->header_entry(low)->sequence, 1u);
  EXPECT_EQ(chain->header_entry(high)->sequence, 2u);
  // Equal work: the first loaded keeps the best place.
  EXPECT_EQ(chain->best_headers().back(), low);
}

TEST(ChainOpenTest, ReopenRebuildsHeightsStatusAndLinksFromTheRows) {
  ChainBuilder b;
  std::vector<Hash256> hashes;
  {
    auto chain = b.open();
    ASSERT_TRUE(chain);
    const std::vector<Block> blocks = b.blocks_on(*chain, b.params.genesis_hash).take(3);
    std::vector<BlockHeader> headers;
    for (const Block& block : blocks) {
      headers.push_back(block.header);
      hashes.push_back(block.header.block_hash());
    }
    // Only headers go in here, so none of the three blocks is linked before the rows are written
    // by hand.
    ASSERT_TRUE(chain->accept_headers(headers).ok());
    // Data of the first two blocks, the second marked on time.
    auto txn = ChainTestAccess::db(*chain).begin_write();
    ASSERT_TRUE(txn.ok());
    {
      auto rows = txn->open_table(chain::HEADERS);
      auto data = txn->open_table(chain::BLOCKS);
      ASSERT_TRUE(rows.ok() && data.ok());
      for (int i = 0; i < 2; ++i) {
        const HeaderEntry& e = *chain->header_entry(hashes[i]);
        const HeaderStatus s = static_cast<HeaderStatus>(header_status::DATA | (i == 1 ? header_status::ON_TIME : 0));
        const auto rec = HeaderRecord{e.header, e.height, s}.to_bytes();
        // The DATA bit and the block bytes go into the same transaction, so a row cannot claim
        // data that was not committed with it.
        ASSERT_TRUE(rows->insert(hashes[i].bytes, tolv::ByteView(rec)).ok());
        const Bytes bytes = blocks[i].to_bytes();
        ASSERT_TRUE(data->insert(hashes[i].bytes, tolv::ByteView(bytes)).ok());
      }
    }
    ASSERT_TRUE(std::move(*txn).commit().ok());
  }
  auto chain = b.open();
  ASSERT_TRUE(chain);
  for (int i = 0; i < 3; ++i) {
    const HeaderEntry* e = chain->header_entry(hashes[i]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->height, static_cast<uint32_t>(i + 1));
    EXPECT_EQ(e->linked, i < 2);
  }
  EXPECT_EQ(chain->header_entry(hashes[1])->status, header_status::DATA | header_status::ON_TIME);
  // The best header and the tip part here: headers run to height 3, but the third block has no
  // data, so connected blocks end at height 2.
  EXPECT_EQ(chain->best_headers().back(), hashes[2]);
  // The open's activation connected the two linked blocks.
  EXPECT_EQ(chain->tip_hash(), hashes[1]);
  EXPECT_TRUE(chain->candidates().empty());
}

TEST(ChainOpenTest, FlushWithNothingPendingCommitsDurably) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  // Counted just before the flush, so that only its own syncs can raise the number. Even with
  // nothing pending the flush must reach the disk.
  const uint64_t syncs = b.disk->syncs;
  ASSERT_TRUE(chain->flush().ok());
  EXPECT_GT(b.disk->syncs, syncs);
  EXPECT_EQ(b.log->records.back(), (CommitRecord{CommitKind::Flush, tolv::Durability::Immediate, true}));
}

}  // namespace
}  // namespace fenk
