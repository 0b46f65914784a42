// The strict decoders accept only a value's one encoding: whatever decodes encodes back to the very
// bytes it came from. The node relies on it to store a received block's payload as the block's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/params.h"
#include "src/types.h"
#include "tests/ledger/ledger_fixtures.h"

namespace fenk {
namespace {

namespace fs = std::filesystem;

// The files of fuzz/corpus/<name>, each with the name it is reported under.
std::vector<std::pair<std::string, Bytes>> corpus(const std::string& name) {
  std::vector<std::pair<std::string, Bytes>> files;
  const fs::path dir = fs::path(FENK_SOURCE_DIR) / "fuzz" / "corpus" / name;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(name + "/" + entry.path().filename().string(),
                       Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  return files;
}

// Decodes `bytes` as T; when it decodes, encoding gives the same bytes and encoded_size their count.
// Whether it decoded.
template <class T>
bool round_trips(ByteSpan bytes, const std::string& what) {
  const DecodeResult<T> value = T::from_bytes(bytes);
  if (!value.ok()) return false;
  const Bytes again = value->to_bytes();
  EXPECT_EQ(testing_ledger::to_hex(again), testing_ledger::to_hex(bytes)) << what;
  EXPECT_EQ(value->encoded_size(), bytes.size()) << what;
  return true;
}

TEST(EncodingRoundTrip, BlocksOfTheNetworksAndTheFuzzSeeds) {
  for (const Params& p : {Params::main(), Params::test(), Params::regtest()}) {
    EXPECT_TRUE(round_trips<Block>(p.genesis.to_bytes(), "genesis of " + p.name));
  }
  size_t decoded = 0;
  for (const auto& [name, bytes] : corpus("block_from_bytes")) decoded += round_trips<Block>(bytes, name);
  // The peer payload seeds carry the decoder's selector byte first.
  for (const auto& [name, bytes] : corpus("net_payloads")) {
    if (name == "net_payloads/block") {
      ASSERT_FALSE(bytes.empty());
      EXPECT_TRUE(round_trips<Block>(ByteSpan(bytes).subspan(1), name));
    }
  }
  EXPECT_GE(decoded, 2u);
}

TEST(EncodingRoundTrip, TransactionsOfTheVectorsAndTheFuzzSeeds) {
  const auto lines = testing_ledger::lines_of_kind(testing_ledger::read_vector_lines("ledger_hashes.txt"), "tx");
  ASSERT_GE(lines.size(), 8u);
  for (const auto& l : lines) {
    EXPECT_TRUE(round_trips<Transaction>(testing_ledger::from_hex(l.at(1)), "vector " + l.at(2)));
  }
  size_t decoded = 0;
  for (const auto& [name, bytes] : corpus("transaction_from_bytes")) decoded += round_trips<Transaction>(bytes, name);
  for (const auto& [name, bytes] : corpus("net_payloads")) {
    if (name == "net_payloads/tx") {
      ASSERT_FALSE(bytes.empty());
      EXPECT_TRUE(round_trips<Transaction>(ByteSpan(bytes).subspan(1), name));
    }
  }
  EXPECT_GE(decoded, 3u);
}

}  // namespace
}  // namespace fenk
