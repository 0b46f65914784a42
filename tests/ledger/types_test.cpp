/*
 * Checks how transactions, blocks, headers and coins turn into bytes and back, and the hashes
 * built on them. Values are encoded, the bytes are cut, extended or altered, and the decoder must
 * give back an equal value or a specific error kind; from_bytes insists on using up its input,
 * while decode on a ByteReader leaves the rest. The hash tests change one part of a transaction
 * and look at which of txid, wtxid, signature base and Merkle root move with it. Random
 * transactions come from generators with fixed seeds.
 */
#include "src/types.h"

#include <gtest/gtest.h>

#include <random>

#include "src/crypto.h"
#include "tests/ledger/ledger_fixtures.h"

namespace fenk {
namespace {

using Kind = DecodeError::Kind;
using testing_ledger::hash_of_byte;
using testing_ledger::sample_tx;

// A failed ASSERT returns from this helper alone, so the calling test goes on; it also keeps
// error() from being asked of a successful result.
void expect_error(const DecodeResult<Transaction>& r, Kind kind) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), kind) << r.error();
}

TEST(Transaction, EmptyTransactionIsTenBytes) {
  Transaction tx;
  tx.version = 2;
  tx.lock_time = 7;
  const Bytes b = tx.to_bytes();
  // Four bytes of version, an input count, an output count and four bytes of lock time, the
  // integers little-endian. Witnesses have no count of their own: one is expected per input, so
  // nothing follows here.
  EXPECT_EQ(b, (Bytes{2, 0, 0, 0, 0, 0, 7, 0, 0, 0}));
  const DecodeResult<Transaction> back = Transaction::from_bytes(b);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, tx);
}

TEST(Transaction, CountsAreBoundedByTheSmallestElement) {
  // An input takes at least 42 bytes, an output 10. One byte short of the bound is "count exceeds
  // data"; at the bound the count passes and the decode fails later, at the missing lock time.
  struct Case {
    const char* what;
    Bytes prefix;  // version and counts
    size_t zeros;  // zero bytes after the prefix
    Kind error;
  };
  const Case cases[] = {
      {"1 input, 41 bytes", {1, 0, 0, 0, 1}, 41, Kind::CountExceedsData},
      {"1 input, 42 bytes", {1, 0, 0, 0, 1}, 42, Kind::UnexpectedEnd},
      {"1 output, 9 bytes", {1, 0, 0, 0, 0, 1}, 9, Kind::CountExceedsData},
      {"1 output, 10 bytes", {1, 0, 0, 0, 0, 1}, 10, Kind::UnexpectedEnd},
      {"3 outputs, 29 bytes", {1, 0, 0, 0, 0, 3}, 29, Kind::CountExceedsData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = c.prefix;
    b.resize(b.size() + c.zeros);
    expect_error(Transaction::from_bytes(b), c.error);
  }
}

TEST(Transaction, DecodeFieldLimits) {
  std::mt19937_64 rng(102);
  Transaction tx = sample_tx(rng, 1);

  tx.outputs[0].program.assign(64, 0x11);
  ASSERT_TRUE(Transaction::from_bytes(tx.to_bytes()).ok());
  // The encoder writes an oversized program as it stands; the limit of 64 is enforced when
  // decoding.
  tx.outputs[0].program.assign(65, 0x11);
  expect_error(Transaction::from_bytes(tx.to_bytes()), Kind::BytesTooLong);

  // A public key declared one byte longer than allowed, with no bytes behind the declaration.
  tx.outputs[0].program.clear();
  // With one input and no witness the encoding ends at the lock time, so a size appended to it is
  // read as the length of the public key. The program was emptied first because its 65 bytes would
  // already give the same error.
  tx.witnesses.clear();
  Bytes b = tx.to_bytes();
  ser::write_compact_size(b, Witness::kMaxPart + 1);
  expect_error(Transaction::from_bytes(b), Kind::BytesTooLong);

  // A signature at the limit decodes.
  tx.witnesses = {Witness{{}, Bytes(Witness::kMaxPart, 0x5A)}};
  const DecodeResult<Transaction> big = Transaction::from_bytes(tx.to_bytes());
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(*big, tx);
}

TEST(Transaction, TruncationAtEveryByteFails) {
  std::mt19937_64 rng(7);
  const Transaction tx = sample_tx(rng, 2, 300);  // witness sizes need a three-byte compact size
  const Bytes b = tx.to_bytes();
  // Only refusal is asserted, since a cut may show up as a short read or as a count too large for
  // what is left.
  for (size_t n = 0; n < b.size(); ++n) {
    const DecodeResult<Transaction> r = Transaction::from_bytes(ByteSpan(b.data(), n));
    ASSERT_FALSE(r.ok()) << "prefix of " << n << " bytes decoded";
  }
}

TEST(Transaction, TrailingByteFailsWholeDecodeButNotReaderDecode) {
  std::mt19937_64 rng(8);
  const Transaction tx = sample_tx(rng, 1);
  Bytes b = tx.to_bytes();
  b.push_back(0x00);
  expect_error(Transaction::from_bytes(b), Kind::TrailingData);

  ByteReader r(b);
  const DecodeResult<Transaction> got = Transaction::decode(r);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, tx);
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(Transaction, RoundTripOfRandomTransactions) {
  const uint64_t seed = 1102;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 200; ++i) {
    const Transaction tx = sample_tx(rng, rng() % 5, rng() % 300);
    const Bytes b = tx.to_bytes();
    const DecodeResult<Transaction> back = Transaction::from_bytes(b);
    ASSERT_TRUE(back.ok()) << "seed " << seed << " case " << i << ": " << back.error();
    EXPECT_EQ(*back, tx) << "seed " << seed << " case " << i;
    EXPECT_EQ(back->to_bytes(), b) << "seed " << seed << " case " << i;
  }
}

TEST(Transaction, EncodedSizeIsTheLengthOfTheEncoding) {
  const uint64_t seed = 1115;
  std::mt19937_64 rng(seed);
  // Counts and lengths around the compact-size steps at 253 and 65,536.
  const size_t lengths[] = {0, 1, 28, 64, 252, 253, 254, 65'535, 65'536, 70'000};
  auto pick = [&](size_t below) { return static_cast<size_t>(rng() % below); };
  for (int i = 0; i < 300; ++i) {
    Transaction tx;
    tx.version = static_cast<uint32_t>(rng());
    tx.lock_time = static_cast<uint32_t>(rng());
    // Every 50th case has 253 to 255 inputs, which need a three-byte count, and every 40th has 252
    // to 254 outputs, on both sides of that step; the rest have 0 to 5.
    const size_t n_in = i % 50 == 0 ? 253 + pick(3) : pick(6);
    const size_t n_out = i % 40 == 0 ? 252 + pick(3) : pick(6);
    for (size_t k = 0; k < n_in; ++k) tx.inputs.push_back(TxIn{OutPoint{Hash256{}, static_cast<uint32_t>(rng())}, 0});
    for (size_t k = 0; k < n_out; ++k) tx.outputs.push_back(TxOut{rng(), 0, Bytes(pick(65))});
    // The witness count need not match the inputs: the size follows what the value holds.
    const size_t n_wit = pick(4) == 0 ? pick(4) : n_in;
    for (size_t k = 0; k < n_wit; ++k) {
      const size_t big = i % 7 == 0 ? lengths[pick(std::size(lengths))] : pick(300);
      tx.witnesses.push_back(Witness{Bytes(big), Bytes(pick(300))});
    }
    // Only the sizes are compared: when the number of witnesses differs from the number of inputs,
    // the bytes need not decode.
    ASSERT_EQ(tx.encoded_size(), tx.to_bytes().size()) << "seed " << seed << " case " << i;
  }
}

TEST(Transaction, IsCoinbase) {
  Transaction cb;
  // A coinbase has exactly one input, and its outpoint has both a zero txid and the null index.
  // Each variant below breaks one of these conditions.
  cb.inputs = {TxIn{OutPoint::null(), 0}};
  EXPECT_TRUE(cb.is_coinbase());

  Transaction two = cb;
  two.inputs.push_back(TxIn{OutPoint{hash_of_byte(1), 0}, 0});
  EXPECT_FALSE(two.is_coinbase());

  Transaction index_zero;
  index_zero.inputs = {TxIn{OutPoint{Hash256{}, 0}, 0}};
  EXPECT_FALSE(index_zero.is_coinbase());

  Transaction non_null_txid;
  non_null_txid.inputs = {TxIn{OutPoint{hash_of_byte(1), OutPoint::kNullIndex}, 0}};
  EXPECT_FALSE(non_null_txid.is_coinbase());

  EXPECT_FALSE(Transaction{}.is_coinbase());
}

TEST(Transaction, WitnessChangesWtxidAndMerkleRootButNotTxidOrSignatureBase) {
  std::mt19937_64 rng(103);
  const Transaction a = sample_tx(rng, 2);
  Transaction b = a;
  // One flipped bit in a signature: the txid and the signature base leave witnesses out, so they
  // stay the same, whereas the wtxid covers them. A signature could not be made over a hash that
  // includes itself.
  b.witnesses[1].signature.back() ^= 1;
  const Hash256 chain = hash_of_byte(9);
  const std::vector<TxOut> spent = {a.outputs[0], a.outputs[1]};

  EXPECT_EQ(a.txid(), b.txid());
  EXPECT_EQ(a.sighash_base(chain, spent), b.sighash_base(chain, spent));
  EXPECT_NE(a.wtxid(), b.wtxid());
  EXPECT_NE(types::merkle_leaves(std::vector{a})[0], types::merkle_leaves(std::vector{b})[0]);
  EXPECT_NE(types::merkle_root(std::vector{a, a}), types::merkle_root(std::vector{a, b}));
  // A change to the base part changes the txid too.
  b.lock_time ^= 1;
  EXPECT_NE(a.txid(), b.txid());
}

TEST(Transaction, SignatureBaseDependsOnChainAndSpentOutputs) {
  std::mt19937_64 rng(104);
  const Transaction tx = sample_tx(rng, 1);
  std::vector<TxOut> spent = {TxOut{5000, 0, Bytes(28, 3)}};
  // The base commits to the chain and to the outputs being spent, so a signature made for another
  // chain, or for an amount off by one, does not fit.
  const Hash256 base = tx.sighash_base(hash_of_byte(1), spent);
  EXPECT_NE(base, tx.sighash_base(hash_of_byte(2), spent));
  spent[0].value += 1;
  EXPECT_NE(base, tx.sighash_base(hash_of_byte(1), spent));
}

TEST(Merkle, RootsOfSmallTrees) {
  std::mt19937_64 rng(105);
  std::vector<Transaction> txs;
  for (int i = 0; i < 5; ++i) txs.push_back(sample_tx(rng, 1));
  const std::vector<Hash256> l = types::merkle_leaves(txs);
  auto node = [](const Hash256& x, const Hash256& y) { return crypto::tagged_hash("fenk/node", {x, y}); };

  EXPECT_EQ(types::merkle_root({}), Hash256{});
  EXPECT_EQ(types::merkle_root(std::span(txs).first(1)), l[0]);
  EXPECT_NE(l[0], txs[0].txid());
  EXPECT_EQ(types::merkle_root(std::span(txs).first(2)), node(l[0], l[1]));
  EXPECT_EQ(types::merkle_root(std::span(txs).first(3)), node(node(l[0], l[1]), l[2]));
  // Five leaves shrink to 3, 2 and 1: the fifth is carried up twice and is hashed only in the last
  // step.
  EXPECT_EQ(types::merkle_root(txs), node(node(node(l[0], l[1]), node(l[2], l[3])), l[4]));

  // An odd hash is carried up, never paired with itself.
  const std::vector<Hash256> level = types::merkle_level(std::span(l).first(3));
  // Pairing the odd hash with itself would give a list of three the same root as a list of four
  // whose last two are equal.
  ASSERT_EQ(level.size(), 2u);
  EXPECT_EQ(level[1], l[2]);
  EXPECT_EQ(l[0], crypto::tagged_hash("fenk/leaf", {txs[0].txid(), txs[0].wtxid()}));
}

TEST(BlockHeader, EncodingLayoutAndRoundTrip) {
  BlockHeader h;
  h.version = 0x20000000;
  h.prev = hash_of_byte(0xAA);
  h.merkle_root = hash_of_byte(0xBB);
  h.time = 0x0102030405060708ULL;
  h.bits = 0x1e3fffff;
  h.nonce = 0x1112131415161718ULL;
  // The fields start at 0 for version, 4 for prev, 36 for merkle_root, 68 for time, 76 for bits
  // and 80 for nonce: 4 + 32 + 32 + 8 + 4 + 8 = 88 bytes. Integers are little-endian, so time
  // begins with its lowest byte, 0x08, and ends with 0x01 at 75.
  const auto b = h.to_bytes();
  ASSERT_EQ(b.size(), 88u);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[3], 0x20);
  EXPECT_EQ(b[4], 0xAA);
  EXPECT_EQ(b[35], 0xAA);
  EXPECT_EQ(b[36], 0xBB);
  EXPECT_EQ(b[67], 0xBB);
  EXPECT_EQ(b[68], 0x08);
  EXPECT_EQ(b[75], 0x01);
  EXPECT_EQ(b[76], 0xff);
  EXPECT_EQ(b[79], 0x1e);
  EXPECT_EQ(b[80], 0x18);
  EXPECT_EQ(b[87], 0x11);
  Bytes appended;
  h.encode(appended);
  EXPECT_EQ(appended, Bytes(b.begin(), b.end()));

  ByteReader r(b);
  const DecodeResult<BlockHeader> back = BlockHeader::decode(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(h.block_hash(), crypto::sha256d(b));

  ByteReader short_reader(ByteSpan(b.data(), 87));
  const DecodeResult<BlockHeader> cut = BlockHeader::decode(short_reader);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), Kind::UnexpectedEnd);
}

TEST(Block, RoundTripAndLimits) {
  std::mt19937_64 rng(106);
  Block blk;
  blk.header.bits = 0x207fffff;
  // The decoder accepts a block with no transactions: 88 header bytes and a count of 0, 89 in all.
  const DecodeResult<Block> empty = Block::from_bytes(blk.to_bytes());
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->transactions.empty());
  EXPECT_EQ(blk.to_bytes().size(), 89u);

  for (int i = 0; i < 4; ++i) blk.transactions.push_back(sample_tx(rng, i));
  Bytes b = blk.to_bytes();
  const DecodeResult<Block> back = Block::from_bytes(b);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, blk);
  EXPECT_EQ(back->to_bytes(), b);

  b.push_back(0);
  const DecodeResult<Block> trailing = Block::from_bytes(b);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().kind(), Kind::TrailingData);

  // Header only, no count byte.
  const auto hb = blk.header.to_bytes();
  const DecodeResult<Block> no_count = Block::from_bytes(hb);
  ASSERT_FALSE(no_count.ok());
  EXPECT_EQ(no_count.error().kind(), Kind::UnexpectedEnd);

  // A count of 2 with 19 bytes behind it, and 3 in non-canonical form.
  Bytes counted(hb.begin(), hb.end());
  // The smallest transaction takes 10 bytes, so a count of 2 needs 20 and 19 are one short.
  counted.push_back(2);
  counted.resize(counted.size() + 19);
  const DecodeResult<Block> too_many = Block::from_bytes(counted);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().kind(), Kind::CountExceedsData);
  Bytes noncanonical(hb.begin(), hb.end());
  // The form of the count is judged before its size, so the error is NonCanonicalSize even though
  // no transaction bytes follow.
  noncanonical.insert(noncanonical.end(), {0xFD, 0x03, 0x00});
  const DecodeResult<Block> nc = Block::from_bytes(noncanonical);
  ASSERT_FALSE(nc.ok());
  EXPECT_EQ(nc.error().kind(), Kind::NonCanonicalSize);
}

TEST(Coin, EncodingAndEdgeCases) {
  const Coin c{TxOut{123456789, 0, Bytes(28, 0x42)}, 77, true};
  const Bytes b = c.to_bytes();
  // Height takes 4 bytes and the coinbase flag 1; the output takes 8 for its value, 1 for its
  // second field, 1 for the program length and then the 28 program bytes.
  ASSERT_EQ(b.size(), 14u + 1 + 28);
  EXPECT_EQ(b[0], 77);
  EXPECT_EQ(b[4], 1);
  const DecodeResult<Coin> back = Coin::from_bytes(b);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);

  // Coinbase byte 2 reads as true and is written back as 1.
  Bytes two = b;
  // Unlike for transactions and blocks, decoding and encoding again does not give back the
  // original bytes here.
  two[4] = 2;
  const DecodeResult<Coin> t = Coin::from_bytes(two);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->coinbase);
  EXPECT_EQ(t->to_bytes(), b);

  const DecodeResult<Coin> short13 = Coin::from_bytes(ByteSpan(b.data(), 13));
  ASSERT_FALSE(short13.ok());
  EXPECT_EQ(short13.error().kind(), Kind::UnexpectedEnd);
  const DecodeResult<Coin> no_program = Coin::from_bytes(ByteSpan(b.data(), 14));
  ASSERT_FALSE(no_program.ok());
  EXPECT_EQ(no_program.error().kind(), Kind::UnexpectedEnd);

  Bytes trailing = b;
  trailing.push_back(9);
  const DecodeResult<Coin> tr = Coin::from_bytes(trailing);
  ASSERT_FALSE(tr.ok());
  EXPECT_EQ(tr.error().kind(), Kind::TrailingData);

  Coin long_program = c;
  long_program.output.program.assign(65, 1);
  const DecodeResult<Coin> lp = Coin::from_bytes(long_program.to_bytes());
  ASSERT_FALSE(lp.ok());
  EXPECT_EQ(lp.error().kind(), Kind::BytesTooLong);
}

TEST(Hash256, HexForms) {
  EXPECT_EQ(Hash256{}.to_hex(), std::string(64, '0'));
  EXPECT_TRUE(Hash256{}.is_null());
  Hash256 one;
  // Hex text runs from the last byte to the first, so a 1 in bytes[0] prints as 01 at the end.
  one.bytes[0] = 0x01;
  EXPECT_FALSE(one.is_null());
  EXPECT_EQ(one.to_hex(), std::string(62, '0') + "01");

  Hash256 h;
  // The cast keeps the low 8 bits: i = 13 gives 0xFB and i = 14 wraps to 0x02. All 32 bytes
  // differ, so a misplaced byte would show.
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(i * 7 + 0xA0);
  const std::string text = h.to_hex();
  std::string sink = "x";
  h.to_hex(sink);
  EXPECT_EQ(sink, "x" + text);
  EXPECT_EQ(Hash256::from_hex(text), h);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Hash256::from_hex(upper), h);

  const std::vector<std::string> refused = {
      text.substr(0, 63),
      text + "00",
      text.substr(0, 62),
      "0x" + text.substr(2),
      text.substr(0, 10) + " " + text.substr(11),
      "",
      text.substr(0, 63) + "g",
      std::string(64, 'z'),
  };
  for (const std::string& s : refused) EXPECT_FALSE(Hash256::from_hex(s).has_value()) << s;
}

// The bound is a floor only: it catches a clock that returns 0 or counts from boot, not one that
// runs ahead.
TEST(Clock, UnixTimeIsAfterTheGenesisDesign) {
  // Any working clock reads a time after this code was written.
  EXPECT_GT(types::unix_time_now(), 1700000000u);
}

}  // namespace
}  // namespace fenk
