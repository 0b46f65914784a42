// The dispatcher's fixed texts and its arithmetic, without a node.
#include <gtest/gtest.h>

#include "src/rpc.h"

namespace fenk {
namespace {

// The compare is exact, so column padding, line order and the missing newline after stop all
// count. Adding or dropping a command in the help text means changing this copy too.
TEST(RpcDispatch, HelpTextByteForByte) {
  const std::string want =
      "getinfo                              overview of this node\n"
      "getblockcount                        height of the best chain\n"
      "getblockhash <height>\n"
      "getblock <hash>\n"
      "gettransaction <txid>                a wallet or memory pool transaction\n"
      "gettxoutsetinfo                      count and total of all unspent coins\n"
      "getmininginfo\n"
      "getpeerinfo\n"
      "getdeploymentinfo                    state of network upgrades\n"
      "getbalance\n"
      "getnewaddress [label]\n"
      "listaddresses\n"
      "validateaddress <address>\n"
      "listtransactions [count]\n"
      "sendtoaddress <address> <amount> [note] [passphrase]\n"
      "sendrawtransaction <hex>\n"
      "setgenerate <true|false> [threads]   turn mining on or off\n"
      "encryptwallet <new passphrase> [old passphrase]\n"
      "dumpphrase [passphrase]              show the 24-word recovery phrase\n"
      "restorewallet <24 words>             replace the wallet (the old file is kept)\n"
      "backupwallet <file>\n"
      "addnode <host[:port]>\n"
      "generate <count>                     mine instantly (regtest only)\n"
      "stop";
  EXPECT_EQ(rpc::help_text(), want);
}

// Amounts are counted in units of 1/100,000,000. Trailing zeros are cut, but two decimals stay:
// 150,000,000 gives 1.50 and 12,345 gives 0.00012345. The largest 64-bit value must print without
// wrapping.
TEST(RpcDispatch, PlainAmounts) {
  const struct {
    Amount units;
    const char* text;
  } cases[] = {
      {0, "0.00"},
      {1, "0.00000001"},
      {150'000'000, "1.50"},
      {123'450'000'000, "1234.50"},
      {12'345, "0.00012345"},
      {1'000'000'000'000'000, "10000000.00"},
      {UINT64_MAX, "184467440737.09551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::format_amount_plain(c.units), c.text) << c.units;
}

TEST(RpcDispatch, IssuedCoins) {
  const Params regtest = Params::regtest();
  // The sums below are built on 150 blocks per halving, so another interval ends the test here.
  ASSERT_EQ(regtest.halving_interval, 150u);
  EXPECT_EQ(rpc::issued_coins(regtest, 0), 0u);
  EXPECT_EQ(rpc::issued_coins(regtest, 1), 2'500'000'000u);
  EXPECT_EQ(rpc::issued_coins(regtest, 150), uint64_t{150} * 2'500'000'000);
  // Block 151 is the first with half the subsidy: 150 * 25 + 12.5 = 3762.50.
  EXPECT_EQ(rpc::format_amount_plain(rpc::issued_coins(regtest, 151)), "3762.50");
  // Past every halving the sum stops growing: each subsidy until it reaches 1 unit, 150 blocks each.
  uint64_t all = 0;
  // Integer halving gives 31 values above 1; the era at 1 unit is added after the loop. These 32
  // eras end at height 4800, so height 6000 below lies past them.
  for (Amount s = 2'500'000'000; s > 1; s /= 2) all += 150 * s;
  all += 150;
  EXPECT_EQ(rpc::issued_coins(regtest, UINT32_MAX), all);
  EXPECT_EQ(rpc::issued_coins(regtest, 150 * 40), all);
  // The sum matches the subsidies block by block.
  Amount by_block = 0;
  // Starts at 1 because height 0 adds nothing; 1000 blocks cross six halvings.
  for (uint32_t h = 1; h <= 1000; ++h) by_block += regtest.block_subsidy(h);
  EXPECT_EQ(rpc::issued_coins(regtest, 1000), by_block);
}

TEST(RpcDispatch, ParamLookup) {
  // An empty argument still counts as given; an index past the end is the error, and its text
  // carries the name passed in.
  const rpc::ParamList params{SecretString("a"), SecretString("")};
  EXPECT_EQ(*rpc::param(params, 0, "x"), "a");
  EXPECT_EQ(*rpc::param(params, 1, "x"), "");
  EXPECT_EQ(rpc::param(params, 2, "txid").error(), "missing <txid>");
}

}  // namespace
}  // namespace fenk
