// Every command but those that stop, mine, write files, stretch keys or resolve names, called with
// random parameter lists: each call returns a value or a text, and the node goes on afterwards.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/rpc.h"
#include "tests/net/node_fixture.h"

namespace fenk {
namespace {

constexpr std::string_view kCommands[] = {
    "help",          "getinfo",         "getblockcount",   "getblockhash",       "getblock",
    "gettxoutsetinfo", "getmininginfo", "getpeerinfo",     "getdeploymentinfo",  "sendrawtransaction",
    "setgenerate",   "getbalance",      "getnewaddress",   "listaddresses",      "validateaddress",
    "gettransaction", "listtransactions", "sendtoaddress", "dumpphrase",         "restorewallet",
    "",              "nosuchcommand",
};

// One parameter text: empty, long, non-ASCII, control characters, hex, or a number at or past a bound.
std::string random_param(std::mt19937_64& rng, const Node& node) {
  static const std::vector<std::string> fixed{
      "", "0", "+0", "-1", "+", "4294967295", "4294967296", "18446744073709551615", "18446744073709551616",
      "99999999999999999999999", "true", "false", "TRUE", "1.5", "0.00000001", "21000000", "abc", "00",
      "\xc3\xa9\xe2\x82\xac", "\xff\xfe", std::string("\0\x01\n\t\x7f", 5), std::string(64, '0'),
      std::string(64, 'F'), node.params.genesis_hash.to_hex(), node.params.hrp + "1qqqq"};
  switch (rng() % 4) {
    case 0: {
      std::string s(rng() % 5000, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      return s;
    }
    case 1: {
      std::string s(2 * (rng() % 200), '0');
      for (char& c : s) c = "0123456789abcdefABCDEF"[rng() % 22];
      return s;
    }
    default:
      return fixed[rng() % fixed.size()];
  }
}

TEST(RpcRandom, EveryCallEndsInAValueOrAText) {
  testing_net::TestNode t(testing_net::NodeOptions{.with_wallet = true});
  {
    testing_net::PowBlocks blocks = testing_net::blocks_on_genesis(t);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.node->submit_block(blocks.next(), false).ok());
  }
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int call = 0; call < 40; ++call) {
      const std::string_view method = kCommands[rng() % std::size(kCommands)];
      rpc::ParamList params;
      const size_t count = rng() % 8 == 0 ? rng() % 40 : rng() % 5;
      for (size_t i = 0; i < count; ++i) params.emplace_back(random_param(rng, *t.node));
      const rpc::Reply reply = rpc::dispatch(t.node, method, params);
      if (reply.ok()) {
        EXPECT_FALSE(reply->is_discarded()) << method;
        // The reply must be writable as the server writes it.
        EXPECT_FALSE(rpc::to_json_text(*reply).empty()) << method;
      } else {
        EXPECT_FALSE(reply.error().empty()) << method;
      }
    }
  }
  t.node->miner.enabled = false;
  auto count = rpc::dispatch(t.node, "getblockcount", {});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 3);
  t.stop();
  EXPECT_TRUE(Wallet::open(t.dir / "wallet.dat", Params::regtest()).ok());
}

}  // namespace
}  // namespace fenk
