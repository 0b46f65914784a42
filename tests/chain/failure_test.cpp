// Storage failures in the middle of chain operations, and what a power loss leaves.
#include <gtest/gtest.h>

#include <random>

#include "tests/chain/chain_fixture.h"
#include "tests/common/io_errors.h"

namespace fenk {
namespace {

using testing_chain::ChainBuilder;
using testing_chain::HeaderMaker;

// The answer of a database that has already seen a write fail. It differs from io_text(), the
// error of the failing call itself, so the tests can tell the first failure from a later refusal.
constexpr std::string_view kPreviousIo =
    "database error: Previous I/O error occurred. Please close and re-open the database.";

// Every later call of the disk fails, as after a crash of the device.
void fail_from_now_on(tolv::testing::MemDisk& disk) {
  std::lock_guard<std::mutex> g(disk.mutex);
  // calls counts the calls made so far, so the very next one is the first to fail.
  disk.fail_at = disk.calls + 1;
  disk.fail_from_then_on = true;
}

// Removes the fault from the disk only. A database that met the fault goes on refusing writes
// until it is reopened.
void heal(tolv::testing::MemDisk& disk) {
  std::lock_guard<std::mutex> g(disk.mutex);
  disk.fail_at.reset();
  disk.fail_from_then_on = false;
}

std::string io_text() { return "database error: " + tolv::StorageError::io(test_io::device_error()).to_string(); }

// After a failed write the database refuses later writes; reopened, it takes the header.
void expect_refusal_then_recovery(ChainBuilder& b, std::unique_ptr<Chain>& chain, const BlockHeader& header) {
  // A flush and a header commit are both tried, since the refusal must not depend on the kind of
  // write.
  auto later = chain->flush();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(), kPreviousIo);
  auto again = chain->accept_headers({header});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), kPreviousIo);
  // Closed while the disk still fails, so nothing written on closing can reach it, and before
  // b.open() opens the same disk again.
  chain.reset();
  heal(*b.disk);
  chain = b.open();
  ASSERT_TRUE(chain);
  // The refused header must not have reached the disk, which also means that the accept below
  // really stores it and does not skip a known one.
  EXPECT_EQ(chain->header_entry(header.block_hash()), nullptr);
  auto accepted = chain->accept_headers({header});
  ASSERT_TRUE(accepted.ok()) << accepted.error().to_string();
  EXPECT_NE(chain->header_entry(header.block_hash()), nullptr);
}

TEST(ChainFailureTest, FailedHeaderCommitLeavesTheIndexUntouched) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const BlockHeader header = HeaderMaker(*chain, b.params.genesis_hash).next();
  const size_t best_before = chain->best_headers().size();
  fail_from_now_on(*b.disk);
  auto r = chain->accept_headers({header});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ChainError::Kind::Storage);
  EXPECT_EQ(r.error().to_string(), io_text());
  EXPECT_EQ(chain->header_entry(header.block_hash()), nullptr);
  EXPECT_EQ(chain->best_headers().size(), best_before);
  ASSERT_FALSE(b.log->records.empty());
  // The log also records commits that fail, with false as the last field. A header commit asks for
  // no durability and still reports the disk error.
  EXPECT_EQ(b.log->records.back(), (CommitRecord{CommitKind::Headers, tolv::Durability::None, false}));
  expect_refusal_then_recovery(b, chain, header);
}

TEST(ChainFailureTest, FailedInvalidMarkKeepsTheMemoryMarksOnly) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const auto hashes = ChainBuilder::extend(*chain, 2);
  // Puts both headers on the disk, so that after reopening only the marks are missing.
  ASSERT_TRUE(chain->flush().ok());
  // A second child of the genesis, set apart by nonce 1. It must be new to the reopened chain,
  // which the two flushed headers would not be.
  const BlockHeader next = HeaderMaker(*chain, b.params.genesis_hash).next(0, testing_chain::kVersion, 1);
  fail_from_now_on(*b.disk);
  auto r = chain->mark_invalid(hashes[0]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), io_text());
  // The marks on the block and its descendant are set in memory before the commit and are not
  // taken back when it fails.
  EXPECT_TRUE(chain->is_invalid(hashes[0]));
  EXPECT_TRUE(chain->is_invalid(hashes[1]));
  // The candidates were not rebuilt: the best header still names the marked branch.
  EXPECT_EQ(chain->best_headers().back(), hashes[1]);
  EXPECT_EQ(b.log->records.back(), (CommitRecord{CommitKind::MarkInvalid, tolv::Durability::Immediate, false}));
  expect_refusal_then_recovery(b, chain, next);
  // The mark was not stored, so it ends with the old Chain object.
  EXPECT_FALSE(chain->is_invalid(hashes[0]));
}

TEST(ChainFailureTest, FailedFlush) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const BlockHeader header = HeaderMaker(*chain, b.params.genesis_hash).next();
  fail_from_now_on(*b.disk);
  // No header was added since opening, yet flush still commits and so meets the failure.
  auto r = chain->flush();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), io_text());
  EXPECT_EQ(b.log->records.back(), (CommitRecord{CommitKind::Flush, tolv::Durability::Immediate, false}));
  expect_refusal_then_recovery(b, chain, header);
}

TEST(ChainDurabilityTest, FlushedHeadersSurviveAPowerLossUnflushedOnesDoNot) {
  for (const bool flush : {true, false}) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE("flush " + std::to_string(flush) + " seed " + std::to_string(seed));
      ChainBuilder b;
      auto chain = b.open();
      ASSERT_TRUE(chain);
      const auto hashes = ChainBuilder::extend(*chain, 5);
      if (flush) {
        ASSERT_TRUE(chain->flush().ok());
        EXPECT_EQ(b.log->records.back(), (CommitRecord{CommitKind::Flush, tolv::Durability::Immediate, true}));
      }
      std::mt19937_64 rng(seed);
      ChainBuilder after;
      // The image is taken while the first chain is still open, so an orderly close cannot save
      // the unflushed headers. The seeds vary the generator handed to crash_image, and the outcome
      // must be the same for all six.
      after.disk = std::make_shared<tolv::testing::MemDisk>(b.disk->crash_image(rng));
      auto reopened = after.open();
      ASSERT_TRUE(reopened);
      // Six is the genesis and five headers, one is the genesis alone. A part of the five would be
      // wrong in either case.
      EXPECT_EQ(reopened->best_headers().size(), flush ? 6u : 1u);
      for (const Hash256& h : hashes) EXPECT_EQ(reopened->header_entry(h) != nullptr, flush);
    }
  }
}

}  // namespace
}  // namespace fenk
