// The strict decoders accept only a value's one encoding: whatever decodes encodes back to the very
// bytes it came from. The node relies on it to store a received block's payload as the block's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/params.h"
#include "src/types.h"
#include "tests/common/temp_dir.h"
#include "tests/ledger/ledger_fixtures.h"

namespace fenk {
namespace {

namespace fs = std::filesystem;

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

// Every seed of fuzz/corpus/<decoder> through round_trips, and the peer payload seed `payload` (which
// carries the payload decoder's selector byte first), which must decode; how many seeds decoded.
template <class T>
size_t round_trip_seeds(const std::string& decoder, const std::string& payload) {
  const fs::path corpus = fs::path(FENK_SOURCE_DIR) / "fuzz" / "corpus";
  size_t decoded = 0;
  for (const auto& entry : fs::directory_iterator(corpus / decoder)) {
    const std::string text = test_temp::read_file(entry.path());
    decoded += round_trips<T>(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                              decoder + "/" + entry.path().filename().string());
  }
  const std::string seed = test_temp::read_file(corpus / "net_payloads" / payload);
  EXPECT_FALSE(seed.empty()) << payload;
  if (!seed.empty()) {
    const ByteSpan bytes(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    EXPECT_TRUE(round_trips<T>(bytes.subspan(1), "net_payloads/" + payload));
  }
  return decoded;
}

TEST(EncodingRoundTrip, BlocksOfTheNetworksAndTheFuzzSeeds) {
  for (const Params& p : {Params::main(), Params::test(), Params::regtest()}) {
    EXPECT_TRUE(round_trips<Block>(p.genesis.to_bytes(), "genesis of " + p.name));
  }
  EXPECT_GE(round_trip_seeds<Block>("block_from_bytes", "block"), 2u);
}

TEST(EncodingRoundTrip, TransactionsOfTheVectorsAndTheFuzzSeeds) {
  const auto lines = testing_ledger::lines_of_kind(testing_ledger::read_vector_lines("ledger_hashes.txt"), "tx");
  ASSERT_GE(lines.size(), 8u);
  for (const auto& l : lines) {
    EXPECT_TRUE(round_trips<Transaction>(testing_ledger::from_hex(l.at(1)), "vector " + l.at(2)));
  }
  EXPECT_GE(round_trip_seeds<Transaction>("transaction_from_bytes", "tx"), 3u);
}

}  // namespace
}  // namespace fenk
