// Hashes, identifiers, merkle roots and signature digests against vectors computed by an
// independent encoder with Python's hashlib (tests/vectors/ledger_hashes.py).
#include <gtest/gtest.h>

#include "src/crypto.h"
#include "src/types.h"
#include "tests/ledger/ledger_fixtures.h"

namespace fenk {
namespace {

using testing_ledger::from_hex;
using testing_ledger::read_vector_lines;
using testing_ledger::to_hex;

// Splits at each separator and keeps empty parts: "a,,b" gives "a", "" and "b". Only "-" gives no
// parts at all; an empty string gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s == "-") return out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    // On the last part `at` is npos and the length is huge, but substr cuts it at the end of the
    // string. For "ab,c" the first part is substr(0, 2) and the second runs from 3 to the end.
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// Loads the hash vectors once for all tests of the suite. Each line starts with its kind, and the
// meaning of the other fields depends on that kind.
class HashVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lines_ = read_vector_lines("ledger_hashes.txt");
    ASSERT_GT(lines_.size(), 50u) << "tests/vectors/ledger_hashes.txt missing or short";
  }
  static std::vector<std::vector<std::string>> of_kind(const std::string& kind) {
    return testing_ledger::lines_of_kind(lines_, kind);
  }
  // Decodes the "tx" lines in file order. The merkle and sighash vectors refer to transactions by
  // their position here, so reordering those lines in the file breaks them.
  static std::vector<Transaction> transactions() {
    std::vector<Transaction> txs;
    for (const auto& l : of_kind("tx")) {
      const DecodeResult<Transaction> tx = Transaction::from_bytes(from_hex(l[1]));
      // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in a
      // function that returns one. The bad transaction is left out, which shifts the positions of
      // those after it.
      if (!tx.ok())
        ADD_FAILURE() << "vector transaction does not decode: " << tx.error();
      else
        txs.push_back(*tx);
    }
    return txs;
  }
  static inline std::vector<std::vector<std::string>> lines_;
};

TEST_F(HashVectors, Sha) {
  size_t n = 0;
  for (const auto& l : lines_) {
    std::string got;
    if (l[0] == "sha256") {
      got = to_hex(crypto::sha256(from_hex(l[1])));
    } else if (l[0] == "sha256d") {
      got = to_hex(crypto::sha256d(from_hex(l[1])));
    } else if (l[0] == "sha512") {
      got = to_hex(crypto::sha512(from_hex(l[1])));
    } else {
      // Lines of other kinds are passed over before the counter, so n counts only hashes that were
      // compared.
      continue;
    }
    EXPECT_EQ(got, l[2]) << l[0] << " of " << l[1];
    ++n;
  }
  // Without this the test would pass when the file holds none of the three kinds.
  EXPECT_GT(n, 0u);
}

TEST_F(HashVectors, TaggedHash) {
  const auto cases = of_kind("tagged");
  ASSERT_FALSE(cases.empty());
  for (const auto& l : cases) {
    const Bytes tag_bytes = from_hex(l[1]);
    const std::string tag(tag_bytes.begin(), tag_bytes.end());
    std::vector<Bytes> parts;
    for (const std::string& p : split(l[2], ',')) parts.push_back(from_hex(p));
    // The views point into the vectors held by `parts`, which must stay alive and unchanged until
    // the hash is done.
    std::vector<ByteSpan> views(parts.begin(), parts.end());
    EXPECT_EQ(to_hex(crypto::tagged_hash(tag, views)), l[3]) << "tag " << tag;
  }
}

TEST_F(HashVectors, TransactionIdentifiersAndReencoding) {
  const auto cases = of_kind("tx");
  ASSERT_GE(cases.size(), 5u);
  for (const auto& l : cases) {
    const Bytes full = from_hex(l[1]);
    const DecodeResult<Transaction> tx = Transaction::from_bytes(full);
    ASSERT_TRUE(tx.ok()) << tx.error();
    EXPECT_EQ(tx->to_bytes(), full);
    EXPECT_EQ(to_hex(tx->txid()), l[2]);
    EXPECT_EQ(to_hex(tx->wtxid()), l[3]);
    // Builds a span over the single decoded transaction without copying it, and compares its only
    // leaf.
    EXPECT_EQ(to_hex(types::merkle_leaves(std::span(&*tx, 1))[0]), l[4]);
  }
  EXPECT_TRUE(transactions().front().is_coinbase());
}

TEST_F(HashVectors, MerkleRoots) {
  const std::vector<Transaction> txs = transactions();
  const auto cases = of_kind("merkle");
  ASSERT_FALSE(cases.empty());
  for (const auto& l : cases) {
    const size_t n = std::stoul(l[1]);
    // first(n) is undefined when n exceeds the size of the span, so this must stop the test before
    // the call.
    ASSERT_LE(n, txs.size());
    EXPECT_EQ(to_hex(types::merkle_root(std::span(txs).first(n))), l[2]) << n << " transactions";
  }
}

TEST_F(HashVectors, SignatureBaseAndInputMessages) {
  const std::vector<Transaction> txs = transactions();
  const auto cases = of_kind("sighash");
  ASSERT_FALSE(cases.empty());
  for (const auto& l : cases) {
    const Transaction& tx = txs.at(std::stoul(l[1]));
    const Bytes chain = from_hex(l[2]);
    std::vector<TxOut> spent;
    // Spent outputs are separated by ';' and their three fields by ':', the last field being hex.
    for (const std::string& entry : split(l[3], ';')) {
      const std::vector<std::string> f = split(entry, ':');
      spent.push_back(TxOut{std::stoull(f[0]), static_cast<uint8_t>(std::stoul(f[1])), from_hex(f[2])});
    }
    // The parameter is a span of fixed size 32, so pointer and length are given explicitly. The
    // chain field must therefore hold at least 32 bytes.
    const Hash256 base = tx.sighash_base(Hash256::from_bytes(std::span<const uint8_t, 32>(chain.data(), 32)), spent);
    EXPECT_EQ(to_hex(base), l[4]);
    // The base covers the whole transaction; the message for one input is then derived from it and
    // the input's index.
    EXPECT_EQ(to_hex(crypto::input_sighash(base, static_cast<uint32_t>(std::stoul(l[5])))), l[6]);
  }
}

TEST_F(HashVectors, KeyPrograms) {
  const auto cases = of_kind("program");
  ASSERT_FALSE(cases.empty());
  for (const auto& l : cases) {
    const auto program = crypto::key_program(from_hex(l[1]));
    EXPECT_EQ(to_hex(program), l[2]);
    EXPECT_EQ(program[27] & 0x0F, 0);
  }
}

TEST(TaggedHash, LengthByteIsTheTagLength) {
  // The tag's length byte comes first: "fenk/sighash-base" has 17 bytes, "fenk/wtxid" 10.
  for (const std::string tag : {"fenk/sighash-base", "fenk/wtxid"}) {
    const Bytes data = {1, 2, 3};
    Bytes joined;
    joined.push_back(static_cast<uint8_t>(tag.size()));
    joined.insert(joined.end(), tag.begin(), tag.end());
    joined.insert(joined.end(), data.begin(), data.end());
    // The expected layout is length byte, tag, data, hashed with double SHA-256. For "fenk/wtxid"
    // that is 10, the ten letters, then 1, 2, 3.
    EXPECT_EQ(crypto::tagged_hash(tag, {data}), crypto::sha256d(joined));
  }
  EXPECT_EQ(std::string("fenk/sighash-base").size(), 17u);
  // Splitting the data differently does not change the hash.
  const Bytes a = {1, 2}, b = {3}, all = {1, 2, 3};
  EXPECT_EQ(crypto::tagged_hash("t", {a, b}), crypto::tagged_hash("t", {all}));
}

TEST(TaggedHash, PartsCutAnywhereHashAsTheirJoin) {
  // Cuts on both sides of every 64-byte block boundary the streamed state buffers across, and empty
  // parts (with no data pointer) between them.
  const std::string tag = "fenk/txid";
  // The length byte and the nine-byte tag come first, so the hashed stream has 310 bytes. Its
  // first 64-byte boundary falls at a cut of 54.
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  // The braces make a vector of one element, the length byte. Parentheses would make nine zero
  // bytes instead.
  Bytes joined{static_cast<uint8_t>(tag.size())};
  joined.insert(joined.end(), tag.begin(), tag.end());
  joined.insert(joined.end(), data.begin(), data.end());
  const Hash256 whole = crypto::sha256d(joined);
  ASSERT_EQ(crypto::tagged_hash(tag, {data}), whole);
  const ByteSpan all(data);
  // Both ends are included: at 0 the first part is empty, and at 300 the last one is.
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    EXPECT_EQ(crypto::tagged_hash(tag, {all.first(cut), ByteSpan{}, all.subspan(cut)}), whole) << "cut at " << cut;
  }
  std::vector<ByteSpan> bytes;
  for (size_t i = 0; i < data.size(); ++i) bytes.push_back(all.subspan(i, 1));
  EXPECT_EQ(crypto::tagged_hash(tag, bytes), whole) << "one byte per part";
}

}  // namespace
}  // namespace fenk

namespace fenk {
namespace {

// Changes one bit of the input at a time and expects another hash, so a byte left out of the hash
// shows up by its position.
TEST(KeyedHash, CoversEveryKeyByte) {
  const crypto::KeyedHash h;
  Hash256 a{};
  for (size_t i = 0; i < Hash256::kSize; ++i) {
    Hash256 b = a;
    b.bytes[i] ^= 1;
    EXPECT_NE(h(a), h(b)) << "byte " << i;
  }
  const OutPoint o{a, 0};
  EXPECT_NE(h(o), h(OutPoint{a, 1}));
  // Index 1 changes the lowest byte of the index and 1 << 24 only the highest, so a hash that cut
  // the index short would fail here.
  EXPECT_NE(h(o), h(OutPoint{a, 1u << 24}));
  EXPECT_NE(h(std::pair<uint32_t, Hash256>{0, a}), h(std::pair<uint32_t, Hash256>{1, a}));
  std::array<uint8_t, Address::kProgramSize> p{};
  auto q = p;
  // The lowest bit of byte 27 that a key program can use, since its low four bits are zero.
  q[27] = 0x10;
  EXPECT_NE(h(p), h(q));
  EXPECT_EQ(h(a), h(Hash256{}));  // one key for the whole process
}

}  // namespace
}  // namespace fenk
