// Chain errors and the records of chain.db.
#include <gtest/gtest.h>

#include "src/chain.h"
#include "tests/chain/chain_fixture.h"

namespace fenk {
namespace {

using testing_chain::ChainBuilder;

// Pins down the texts of chain errors, the byte layouts of header, coin key and undo values, and
// how reads report what they find. Most tests work on values alone; the last one opens a chain,
// writes rows straight into its database and reads them back through the chain's methods. Decode
// errors link the two halves: from_decode_error turns them into storage errors, and the reads of
// damaged rows must show that same text.
TEST(ChainErrorTest, DisplayTextsOfEveryKind) {
  struct Case {
    ChainError error;
    ChainError::Kind kind;
    std::string text;
  };
  // Invalid puts "invalid: " before its message and Storage puts "database error: "; the other
  // kinds show their bare text. Errors converted from the database library or from decoding all
  // become Storage, and where the wording is the library's own, the expected text is mostly built
  // from its to_string.
  const std::vector<Case> cases = {
      {ChainError::invalid("wrong difficulty"), ChainError::Kind::Invalid, "invalid: wrong difficulty"},
      {ChainError::rejected("block time too far in the future"), ChainError::Kind::Rejected,
       "block time too far in the future"},
      {ChainError::unknown_parent(), ChainError::Kind::UnknownParent, "parent block not known"},
      {ChainError::missing_inputs(), ChainError::Kind::MissingInputs, "inputs missing or already spent"},
      {ChainError::already_known(), ChainError::Kind::AlreadyKnown, "already known"},
      {ChainError::storage("chain tip is missing"), ChainError::Kind::Storage, "database error: chain tip is missing"},
      {ChainError::from_decode_error(DecodeError(DecodeError::Kind::UnexpectedEnd)), ChainError::Kind::Storage,
       "database error: decode error: unexpected end of data"},
      {ChainError::from_transaction_error(tolv::TransactionError(tolv::TransactionError::StillInUse{})),
       ChainError::Kind::Storage, "database error: Transaction still in use"},
      {ChainError::from_transaction_error(tolv::TransactionError(tolv::StorageError(tolv::StorageError::PreviousIo{}))),
       ChainError::Kind::Storage,
       "database error: " + tolv::StorageError(tolv::StorageError::PreviousIo{}).to_string()},
      {ChainError::from_storage_error(tolv::StorageError::corrupted("x")), ChainError::Kind::Storage,
       "database error: " + tolv::StorageError::corrupted("x").to_string()},
      {ChainError::from_table_error(tolv::TableError(tolv::TableError::DoesNotExist{"coins"})),
       ChainError::Kind::Storage,
       "database error: " + tolv::TableError(tolv::TableError::DoesNotExist{"coins"}).to_string()},
      {ChainError::durability_refused(), ChainError::Kind::Storage,
       "database error: Persistent savepoint modified. Cannot reduce transaction durability"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(HeaderRecordTest, RoundTripTrailingBytesAndShortRows) {
  HeaderRecord rec;
  rec.header.version = 7;
  rec.header.time = 123456;
  rec.header.bits = 0x207fffff;
  rec.header.prev.bytes[3] = 9;
  // Four different bytes make the byte order of the stored height visible below.
  rec.height = 0x01020304;
  rec.status = header_status::DATA | header_status::ON_TIME;
  const auto bytes = rec.to_bytes();
  // The 93 bytes are 88 of header, 4 of height and 1 of status. Height is stored lowest byte
  // first: 0x01020304 puts 0x04 at offset 88 and 0x01 at 91.
  ASSERT_EQ(bytes.size(), 93u);
  EXPECT_EQ(bytes[88], 0x04);
  EXPECT_EQ(bytes[91], 0x01);
  EXPECT_EQ(bytes[92], 5);

  Bytes longer(bytes.begin(), bytes.end());
  // Bytes after the 93rd are ignored, so the longer row must decode to the same record.
  longer.insert(longer.end(), {1, 2, 3});
  for (const Bytes& b : {Bytes(bytes.begin(), bytes.end()), longer}) {
    auto back = HeaderRecord::decode(b);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, rec);
  }
  // The cuts fall around the field borders: 87 is inside the header, 88 has no height, 90 and 91
  // end within the height, and 92 lacks the status byte.
  for (size_t len : {0, 87, 88, 90, 91, 92}) {
    auto short_row = HeaderRecord::decode(ByteSpan(bytes.data(), len));
    ASSERT_FALSE(short_row.ok()) << len;
    EXPECT_EQ(ChainError::from_decode_error(short_row.error()).to_string(),
              "database error: decode error: unexpected end of data");
  }
}

// Unlike the height in a header record, the index has its highest byte first, so a bytewise
// comparison of keys sorts the outputs of one transaction by number.
TEST(CoinsKeyTest, IndexIsBigEndianAfterTheTxid) {
  OutPoint o;
  // Marking the first and last txid bytes shows that the txid is copied unreversed and that the
  // index starts at offset 32.
  o.txid.bytes[0] = 0xAA;
  o.txid.bytes[31] = 0xBB;
  o.index = 1;
  const CoinsKey k = chain::coins_key(o);
  EXPECT_EQ(k[0], 0xAA);
  EXPECT_EQ(k[31], 0xBB);
  EXPECT_EQ((std::vector<uint8_t>(k.begin() + 32, k.end())), (std::vector<uint8_t>{0, 0, 0, 1}));
  o.index = 0x01020304;
  const CoinsKey k2 = chain::coins_key(o);
  EXPECT_EQ((std::vector<uint8_t>(k2.begin() + 32, k2.end())), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(BlockUndoTest, RoundTripEmptyAndCutValues) {
  BlockUndo undo;
  // The entries differ in key, height, value and program, and the first alone is a coinbase, so a
  // swapped entry or a lost field would break the equality below.
  for (uint32_t i = 0; i < 3; ++i) {
    OutPoint o;
    o.txid.bytes[0] = static_cast<uint8_t>(i);
    o.index = i;
    Coin c;
    c.height = 10 + i;
    c.coinbase = i == 0;
    c.output.value = 1000 * i;
    c.output.program = Bytes(28, static_cast<uint8_t>(i));
    undo.spent.push_back({chain::coins_key(o), c});
  }
  const Bytes bytes = undo.to_bytes();
  auto back = BlockUndo::from_bytes(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, undo);

  // An empty value is a valid undo record with no spent coins, so the encoding cannot require a
  // leading count.
  auto empty = BlockUndo::from_bytes({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->spent.empty());

  // One byte short of the 36-byte coin key (32 of txid, 4 of index), so decoding fails before it
  // reaches a coin.
  const Bytes thirty_five(35, 0);
  auto cut = BlockUndo::from_bytes(thirty_five);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "unexpected end of data");
  // Here the key of the last entry is whole and the missing byte belongs to its coin.
  auto cut_coin = BlockUndo::from_bytes(ByteSpan(bytes.data(), bytes.size() - 1));
  ASSERT_FALSE(cut_coin.ok());
}

TEST(FormatTest, OnlyTheSingleByteFourIsThisFormat) {
  struct Case {
    Bytes value;
    bool differs;
  };
  // Length counts as well as content: an empty value differs, and so does a 4 followed by a zero
  // byte.
  const std::vector<Case> cases = {{{}, true}, {{3}, true}, {{4}, false}, {{4, 0}, true}};
  for (const Case& c : cases) {
    // The guard is moved into the call, so a new one is made for each case; owning its value, it
    // needs no open table.
    auto guard = tolv::AccessGuard<tolv::ByteView>::with_owned_value(c.value);
    EXPECT_EQ(chain::format_differs(std::move(guard)), c.differs) << c.value.size();
  }
}

TEST(ChainReadsTest, BlockBytesBlocksAndCoins) {
  ChainBuilder b;
  auto chain = b.open();
  ASSERT_TRUE(chain);
  const Hash256 g = b.params.genesis_hash;

  auto bytes = chain->read_block_bytes(g);
  ASSERT_TRUE(bytes.ok());
  // Reads answer in two layers: the result tells whether the read worked, the value inside it
  // whether the row exists. Hence the double dereference below.
  ASSERT_TRUE(*bytes);
  EXPECT_EQ(**bytes, b.params.genesis.to_bytes());
  auto block = chain->read_block(g);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(**block, b.params.genesis);

  Hash256 other;
  other.bytes[0] = 1;
  // An unknown hash is a successful read without a value, not an error.
  auto none = chain->read_block(other);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  // A stored block with one extra byte, a coin and a short coin.
  OutPoint op;
  op.txid.bytes[5] = 5;
  op.index = 1;
  Coin coin;
  coin.height = 3;
  coin.output.value = 77;
  coin.output.program = Bytes(28, 1);
  OutPoint bad = op;
  bad.index = 2;
  {
    // The rows are written past the chain's own methods to get values it would have to refuse on
    // reading. The table handles end with the inner scope, before commit consumes the transaction.
    auto txn = ChainTestAccess::db(*chain).begin_write();
    ASSERT_TRUE(txn.ok());
    {
      auto blocks = txn->open_table(chain::BLOCKS);
      ASSERT_TRUE(blocks.ok());
      Bytes longer = b.params.genesis.to_bytes();
      longer.push_back(0);
      ASSERT_TRUE(blocks->insert(other.bytes, tolv::ByteView(longer)).ok());
      auto coins = txn->open_table(chain::COINS);
      ASSERT_TRUE(coins.ok());
      const Bytes cb = coin.to_bytes();
      ASSERT_TRUE(coins->insert(chain::coins_key(op), tolv::ByteView(cb)).ok());
      ASSERT_TRUE(coins->insert(chain::coins_key(bad), tolv::ByteView(cb.data(), 5)).ok());
    }
    ASSERT_TRUE(std::move(*txn).commit().ok());
  }
  // read_block decodes and insists that the whole value is used up, while read_block_bytes returns
  // the same row untouched, extra byte included.
  auto trailing = chain->read_block(other);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().to_string(), "database error: decode error: trailing data");
  auto raw = chain->read_block_bytes(other);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ((*raw)->size(), b.params.genesis.to_bytes().size() + 1);

  auto got = chain->read_coin(op);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, coin);
  OutPoint missing = op;
  missing.index = 0;
  auto absent = chain->read_coin(missing);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
  // A row that exists but holds just 5 bytes must be an error and not pass for an absent coin.
  auto short_coin = chain->read_coin(bad);
  ASSERT_FALSE(short_coin.ok());
  EXPECT_EQ(short_coin.error().to_string(), "database error: decode error: unexpected end of data");
}

}  // namespace
}  // namespace fenk
