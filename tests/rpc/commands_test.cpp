// The dispatcher's commands on in-process nodes: a regtest node with a real chain and wallet, and a
// main-network node without threads. Each row holds one command's exact result or text.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "src/platform/file.h"
#include "src/platform/process.h"
#include "src/rpc.h"
#include "src/ser.h"
#include "tests/common/temp_dir.h"
#include "tests/net/node_fixture.h"

namespace fenk {
namespace {

using testing_net::TestNode;

// Each word becomes one parameter, and an empty word stays a parameter of its own. The tests rely
// on this to tell a parameter that is present but empty ({""}) from one that is absent ({}).
rpc::ParamList to_params(const std::vector<std::string>& words) {
  rpc::ParamList params;
  for (const auto& w : words) params.emplace_back(w);
  return params;
}

// Runs the command directly in this process and hands back the raw reply, so a test can accept
// either outcome or compare two errors.
rpc::Reply call(const std::shared_ptr<Node>& node, std::string_view method, const std::vector<std::string>& words = {}) {
  return rpc::dispatch(node, method, to_params(words));
}

// The error text of a call that must fail.
std::string error_of(const std::shared_ptr<Node>& node, std::string_view method,
                     const std::vector<std::string>& words = {}) {
  auto reply = call(node, method, words);
  // The expectation is not fatal. If the call succeeds, the JSON it gave goes into the failure
  // message and the caller gets an empty string, so a comparison with a non-empty error text fails
  // too.
  EXPECT_FALSE(reply.ok()) << method << " gave " << (reply.ok() ? reply->dump() : "");
  return reply.ok() ? std::string() : reply.error();
}

// The result of a call that must succeed.
nlohmann::json result_of(const std::shared_ptr<Node>& node, std::string_view method,
                         const std::vector<std::string>& words = {}) {
  auto reply = call(node, method, words);
  EXPECT_TRUE(reply.ok()) << method << ": " << (reply.ok() ? "" : reply.error());
  // A failed call yields a null JSON value here, because EXPECT_TRUE has recorded the failure
  // without ending the test.
  return reply.ok() ? *reply : nlohmann::json();
}

// A 32-byte hash of zeros in hexadecimal, expected both as the txid of a null input and as the
// block before genesis.
const std::string kZeros(64, '0');

std::string upper(std::string text) {
  // The cast to unsigned char comes first because std::toupper is undefined for negative values
  // other than EOF, which a plain char may hold. Digits pass through unchanged, so a hex string
  // keeps its value.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A regtest node with a wallet; its blocks pay the wallet's first program.
class RegtestNode : public ::testing::Test {
 protected:
  RegtestNode() : t(testing_net::NodeOptions{.with_wallet = true}), blocks(testing_net::blocks_on_genesis(t)) {}

  // Builds the output that mined blocks should pay: version 0 with the wallet's program at index
  // 0. The amount 0 is not what the block ends up paying: a payout passed the same way further
  // down shows up as 25.00 in the mined block.
  TxOut wallet_payout() {
    auto wallet = t.node->wallet.lock();
    const Program p = wallet::program_at(wallet->record.programs, 0);
    return TxOut{0, 0, Bytes(p.begin(), p.end())};
  }

  // Mines `count` blocks paying the wallet and lets the wallet catch up.
  void mine(size_t count) {
    const TxOut payout = wallet_payout();
    // ASSERT_TRUE returns from this helper only. After a refused block the wallet is not synced
    // and the calling test goes on with the failure recorded.
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(t.node->submit_block(blocks.next({}, true, 0, payout), false).ok());
    catch_up();
  }

  // Holds both locks for the whole sync, chain first and then wallet. Code that needs both should
  // take them in this order, since two threads taking them in opposite orders can deadlock.
  void catch_up() {
    auto chain = t.node->chain.lock();
    auto wallet = t.node->wallet.lock();
    ASSERT_TRUE(wallet->sync(*chain, 100'000).ok());
  }

  std::shared_ptr<Node>& node() { return t.node; }

  // Must stay declared before blocks: members are initialised in declaration order, and blocks is
  // built from t.
  TestNode t;
  testing_net::PowBlocks blocks;
};

// A main-network node in a temporary folder with a chain and a wallet and no threads.
struct MainNode {
  MainNode() {
    const Params params = Params::main();
    auto chain = Chain::open(params, dir / "chain.db", ChainOptions{});
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // ends the run through fatal.
    if (!chain.ok()) fatal("main chain did not open");
    auto w = Wallet::open(dir / "wallet.dat", params);
    if (!w.ok()) fatal("main wallet did not open");
    NodeParts parts;
    parts.params = params;
    parts.data_dir = dir.path();
    // The chain and the wallet move into the parts, and the parts into the node, so from here on
    // they are reached through the node.
    parts.chain = std::move(chain).value();
    parts.wallet = std::make_unique<Wallet>(std::move(w).value());
    parts.connect_only = true;
    parts.manual_peers = {"127.0.0.1:1"};
    node = std::make_shared<Node>(std::move(parts));
  }
  // Declared before node so that it is destroyed after it. The node releases its hold on the chain
  // and wallet files before the folder object goes.
  testing::TempFolder dir;
  std::shared_ptr<Node> node;
};

TEST(RpcViews, GenesisCoinbase) {
  const Params params = Params::regtest();
  const nlohmann::json tx = rpc::tx_to_json(params, params.genesis.transactions.at(0));
  EXPECT_EQ(tx["coinbase"], true);
  EXPECT_EQ(tx["txid"], params.genesis.transactions[0].txid().to_hex());
  ASSERT_EQ(tx["inputs"].size(), 1u);
  // The null input has the zero txid and the index 4294967295, which is 2^32 - 1, the largest
  // 32-bit value.
  EXPECT_EQ(tx["inputs"][0], (nlohmann::json{{"txid", kZeros}, {"vout", 4294967295u}}));
  ASSERT_EQ(tx["outputs"].size(), 1u);
  EXPECT_EQ(tx["outputs"][0]["value"], "0.00");
  EXPECT_EQ(tx["outputs"][0]["address"], crypto::encode_address(params.hrp, 0, Bytes(32, 0)));
  // The first 12 characters are exactly {"coinbase": because nlohmann::json sorts object keys by
  // default, and coinbase comes before inputs, outputs and txid.
  EXPECT_EQ(rpc::to_json_text(tx).view().substr(0, 12), R"({"coinbase":)");
}

TEST(RpcViews, OutputsAndCoinbaseFlag) {
  const Params params = Params::regtest();
  Transaction tx;
  // A null first input alone does not make a coinbase: with a second input beside it the flag must
  // be false.
  tx.inputs = {TxIn{OutPoint::null()}, TxIn{OutPoint{Hash256{}, 3}}};
  // Amounts are counted in units of 0.00000001, so 1 gives "0.00000001" and 10^15 gives 10^15 /
  // 10^8 = "10000000.00", keeping at least two decimals. Version 31 still has an address, while
  // version 40 has none and gives the empty text.
  tx.outputs = {TxOut{1, 0, Bytes(28, 1)}, TxOut{1'000'000'000'000'000, 1, {}}, TxOut{5, 40, Bytes(10, 7)},
                TxOut{5, 31, Bytes(64, 2)}};
  const nlohmann::json j = rpc::tx_to_json(params, tx);
  EXPECT_EQ(j["coinbase"], false);
  EXPECT_EQ(j["inputs"][1]["vout"], 3);
  EXPECT_EQ(j["outputs"][0]["value"], "0.00000001");
  EXPECT_EQ(j["outputs"][0]["address"], crypto::encode_address(params.hrp, 0, Bytes(28, 1)));
  EXPECT_EQ(j["outputs"][1]["value"], "10000000.00");
  EXPECT_EQ(j["outputs"][2]["address"], "");
  EXPECT_EQ(j["outputs"][3]["address"], crypto::encode_address(params.hrp, 31, Bytes(64, 2)));
}

// The lookup compares the whole txid as text. Capitals or a missing first character give no match,
// and an empty history gives none either.
TEST(RpcViews, FindHistoryEntryIsExact) {
  HistoryEntry a, b;
  a.txid = std::string(63, 'a') + "1";
  b.txid = std::string(64, 'b');
  b.note = "second";
  EXPECT_FALSE(rpc::find_history_entry({a, b}, upper(b.txid)));
  EXPECT_FALSE(rpc::find_history_entry({a, b}, b.txid.substr(1)));
  // The same entry appears twice. A duplicate must not hide the match, and as both copies are
  // equal this does not pin down which one is returned.
  auto found = rpc::find_history_entry({a, b, b}, b.txid);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->note, "second");
  EXPECT_FALSE(rpc::find_history_entry({}, b.txid));
}

// Names are matched byte for byte, without folding case or trimming spaces, and the error quotes
// the name just as it was given.
TEST_F(RegtestNode, NamesAreExact) {
  EXPECT_EQ(error_of(node(), "GETINFO"), "Unknown command 'GETINFO'. Try help.");
  EXPECT_EQ(error_of(node(), "getInfo"), "Unknown command 'getInfo'. Try help.");
  EXPECT_EQ(error_of(node(), ""), "Unknown command ''. Try help.");
  EXPECT_EQ(error_of(node(), "getinfo "), "Unknown command 'getinfo '. Try help.");
  EXPECT_TRUE(result_of(node(), "help").is_string());
}

TEST_F(RegtestNode, InfoOnAFreshFolder) {
  const nlohmann::json info = result_of(node(), "getinfo");
  EXPECT_EQ(info["blocks"], 0);
  EXPECT_EQ(info["headers"], 0);
  EXPECT_EQ(info["issued"], "0.00");
  EXPECT_EQ(info["balance"], "0.00");
  EXPECT_EQ(info["pending"], "0.00");
  EXPECT_EQ(info["immature"], "0.00");
  EXPECT_EQ(info["bestblockhash"], t.node->params.genesis_hash.to_hex());
  EXPECT_EQ(info["difficulty"], 1.0);
  // With no error to report the field is still present and holds null, not an empty string.
  EXPECT_EQ(info["error"], nullptr);
  EXPECT_EQ(info["network"], "regtest");
  EXPECT_EQ(info["mining"], "Off");
  EXPECT_EQ(info["version"], "0.5.9");
  // Pins the number of fields, so adding or removing one fails here even when the values checked
  // above stay the same.
  EXPECT_EQ(info.size(), 16u);
  EXPECT_EQ(result_of(node(), "getbalance"), "0.00");
}

// A height may have one leading plus sign and leading zeros; signs beyond that, spaces and
// trailing letters are refused. 4294967295 (2^32 - 1) still parses and fails only for lack of a
// block, while 4294967296 is already not a number. 18446744073709551621 is 2^64 + 5, which would
// pass for the existing height 5 if the parser wrapped around.
TEST_F(RegtestNode, BlockHashByHeight) {
  mine(5);
  // Takes a copy of the active chain's hashes, indexed by height. The temporary lock is gone at
  // the end of the statement, so it is not held while the commands below run.
  const auto active = t.node->chain.lock()->active();
  const struct {
    std::string height;
    std::string result;  // empty: the error below
    std::string error;
  } cases[] = {
      {"0", active[0].to_hex(), ""},
      {"+5", active[5].to_hex(), ""},
      {"005", active[5].to_hex(), ""},
      {"6", "", "no block at that height"},
      {"4294967295", "", "no block at that height"},
      {"4294967296", "", "height must be a number"},
      {"-1", "", "height must be a number"},
      {"5x", "", "height must be a number"},
      {"", "", "height must be a number"},
      {"+", "", "height must be a number"},
      {"++5", "", "height must be a number"},
      {" 5", "", "height must be a number"},
      {"18446744073709551621", "", "height must be a number"},
  };
  for (const auto& c : cases) {
    auto reply = call(node(), "getblockhash", {c.height});
    if (c.result.empty()) {
      // A call that wrongly succeeds is turned into an empty string, which matches none of the
      // error texts in the table.
      EXPECT_EQ(reply.ok() ? "" : reply.error(), c.error) << c.height;
    } else {
      EXPECT_EQ(reply.ok() ? *reply : nlohmann::json(), c.result) << c.height;
    }
  }
  EXPECT_EQ(error_of(node(), "getblockhash"), "missing <height>");
  EXPECT_EQ(result_of(node(), "getblockcount"), 5);
}

TEST_F(RegtestNode, GenesisBlock) {
  const Params& params = t.node->params;
  // The hash is passed in capitals and must still be found, while the reply gives it in lower
  // case.
  const nlohmann::json block = result_of(node(), "getblock", {upper(params.genesis_hash.to_hex())});
  EXPECT_EQ(block["hash"], params.genesis_hash.to_hex());
  EXPECT_EQ(block["height"], 0);
  EXPECT_EQ(block["active"], true);
  EXPECT_EQ(block["previous"], kZeros);
  // Eight hex digits and the closing null make nine characters; %08x keeps leading zeros, so the
  // text has a fixed width.
  std::array<char, 9> bits{};
  std::snprintf(bits.data(), bits.size(), "%08x", params.genesis.header.bits);
  EXPECT_EQ(block["bits"], bits.data());
  EXPECT_EQ(block["merkleroot"], params.genesis.header.merkle_root.to_hex());
  EXPECT_EQ(block["nonce"], params.genesis.header.nonce);
  EXPECT_EQ(block["time"], params.genesis.header.time);
  EXPECT_EQ(block["version"], params.genesis.header.version);
  EXPECT_EQ(block["size"], params.genesis.to_bytes().size());
  ASSERT_EQ(block["tx"].size(), 1u);
  EXPECT_EQ(block["tx"][0], rpc::tx_to_json(params, params.genesis.transactions[0]));
  EXPECT_EQ(block.size(), 11u);
  EXPECT_EQ(error_of(node(), "getblock"), "missing <hash>");
  // The next three calls separate the failures: a wrong length, the right length with a character
  // that is not hexadecimal, and a well-formed hash that no block has.
  EXPECT_EQ(error_of(node(), "getblock", {"00"}), "not a block hash");
  EXPECT_EQ(error_of(node(), "getblock", {std::string(63, '0') + "g"}), "not a block hash");
  EXPECT_EQ(error_of(node(), "getblock", {std::string(64, '1')}), "block not found");
}

TEST_F(RegtestNode, HeaderWithoutDataAndUnaddressableOutput) {
  // Works on a copy so that blocks itself does not advance. The block made from blocks below
  // therefore still builds on genesis and lands at height 1, beside the header made here.
  testing_net::PowBlocks header_only = blocks;
  const BlockHeader h = header_only.next_header();
  ASSERT_TRUE(t.node->accept_headers({h}).ok());
  // The node has accepted this header but holds no block for it, and getblock answers as it does
  // for an unknown hash.
  EXPECT_EQ(error_of(node(), "getblock", {h.block_hash().to_hex()}), "block not found");
  // A version no address can carry: the output shows the empty text, and the node answers on.
  const Block odd = blocks.next({}, true, 0, TxOut{0, 40, Bytes(10, 7)});
  ASSERT_TRUE(t.node->submit_block(odd, false).ok());
  const nlohmann::json block = result_of(node(), "getblock", {odd.header.block_hash().to_hex()});
  EXPECT_EQ(block["height"], 1);
  EXPECT_EQ(block["tx"][0]["outputs"][0]["address"], "");
  EXPECT_EQ(block["tx"][0]["outputs"][0]["value"], "25.00");
  EXPECT_EQ(result_of(node(), "getblockcount"), 1);
}

// Only the exact text "true" turns mining on; "True", "1" and the empty text turn it off without
// an error. The thread count is kept between 1 and the processor count, and is stored even when
// mining is turned off.
TEST_F(RegtestNode, SetGenerate) {
  Miner& miner = t.node->miner;
  // Guards against a reported count of 0, so the expected number of threads is at least 1.
  const uint32_t processors = std::max(1u, platform::processor_count());
  const struct {
    std::vector<std::string> params;
    bool on;
    uint32_t threads;
  } cases[] = {
      {{"true", "0"}, true, 1},
      {{"true", "999"}, true, processors},
      {{"false", "2"}, false, std::min(2u, processors)},
      {{"true", "+1"}, true, 1},
      {{"True", "18446744073709551615"}, false, processors},
      {{"1", ""}, false, processors},
      {{"", "1"}, false, 1},
      {{"true"}, true, 1},
  };
  // The rows share one miner and depend on their order, because an empty or absent thread count
  // keeps the value set before. {"1", ""} keeps the processor count of the row above it, and the
  // last row keeps the 1 of the row above it.
  for (const auto& c : cases) {
    EXPECT_EQ(result_of(node(), "setgenerate", c.params), c.on) << c.params[0];
    EXPECT_EQ(miner.enabled.load(), c.on);
    EXPECT_EQ(miner.threads.load(), c.threads) << c.params[0];
  }
  // A bad thread count must change nothing. The valid "false" beside it is not applied either, so
  // the miner stays as the last row left it: on, with one thread. 18446744073709551616 is 2^64,
  // one more than the largest accepted number.
  for (const std::string bad : {"x", "-1", "18446744073709551616", " 1"}) {
    EXPECT_EQ(error_of(node(), "setgenerate", {"false", bad}), "threads must be a number");
    EXPECT_TRUE(miner.enabled.load());
    EXPECT_EQ(miner.threads.load(), 1u);
  }
  EXPECT_EQ(error_of(node(), "setgenerate"), "missing <true|false>");
  // The last row left mining on, so it is switched off before the fixture is torn down.
  miner.enabled = false;
}

TEST_F(RegtestNode, RawTransactions) {
  EXPECT_EQ(error_of(node(), "sendrawtransaction"), "missing <hex>");
  // An odd number of digits is refused as not hexadecimal, just like a wrong character. "00" and
  // the empty text are proper hexadecimal, so they get as far as the decoder and run out of data
  // there.
  EXPECT_EQ(error_of(node(), "sendrawtransaction", {"abc"}), "not hexadecimal");
  EXPECT_EQ(error_of(node(), "sendrawtransaction", {"0g"}), "not hexadecimal");
  EXPECT_EQ(error_of(node(), "sendrawtransaction", {"00"}), "decode error: unexpected end of data");
  EXPECT_EQ(error_of(node(), "sendrawtransaction", {""}), "decode error: unexpected end of data");
  // A coinbase is never a pool transaction: the chain's refusal comes back as its display text.
  const Transaction& genesis_coinbase = t.node->params.genesis.transactions[0];
  const std::string hex = ser::hex_string(genesis_coinbase.to_bytes());
  // Capital digits decode as well, so this refusal concerns the transaction and not its text.
  auto refused = call(node(), "sendrawtransaction", {upper(hex)});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
  // One extra byte after a complete transaction is a decode error, so the bytes must be used up
  // exactly.
  EXPECT_EQ(error_of(node(), "sendrawtransaction", {hex + "00"}), "decode error: trailing data");
}

TEST_F(RegtestNode, NetworkAndChainViews) {
  EXPECT_EQ(result_of(node(), "getpeerinfo"), nlohmann::json::array());
  // Adds a peer entry to the node directly. The 7 comes back as the peer's height, and its ping
  // time is null in the reply.
  const auto peer = testing_net::add_fake_peer(*t.node, "127.0.0.1:9", true, true, 7);
  const nlohmann::json peers = result_of(node(), "getpeerinfo");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["addr"], "127.0.0.1:9");
  EXPECT_EQ(peers[0]["inbound"], true);
  EXPECT_EQ(peers[0]["height"], 7);
  EXPECT_EQ(peers[0]["ping_ms"], nullptr);
  EXPECT_EQ(peers[0].size(), 6u);

  const nlohmann::json deployments = result_of(node(), "getdeploymentinfo");
  ASSERT_EQ(deployments.size(), 1u);
  EXPECT_TRUE(deployments["testdummy"].is_string());
  // Adding the same host twice answers "ok" both times, but the list checked below holds it once.
  for (const std::string host : {"127.0.0.1:1", "127.0.0.1:1", "[::1]:1"})
    EXPECT_EQ(result_of(node(), "addnode", {host}), "ok");
  EXPECT_EQ(t.node->network.manual_peer_list(), (std::vector<std::string>{"127.0.0.1:1", "[::1]:1"}));
  EXPECT_EQ(error_of(node(), "addnode"), "missing <host>");

  const nlohmann::json mining = result_of(node(), "getmininginfo");
  EXPECT_EQ(mining["difficulty"], 1.0);
  EXPECT_EQ(mining["pooledtx"], 0);
  EXPECT_EQ(mining["reward"], "25.00");
  EXPECT_EQ(mining["status"], "Off");
  // Compared with the miner's own setting instead of a fixed number, so the test makes no
  // assumption about the default.
  EXPECT_EQ(mining["threads"], t.node->miner.threads.load());
  EXPECT_TRUE(mining["hashrate"].is_number());
  EXPECT_TRUE(mining["networkhashrate"].is_number());
  EXPECT_EQ(mining.size(), 7u);
}

// The subsidy halves within this range: 150 blocks pay 25.00 and block 151 pays 12.50, so 150 * 25
// + 12.50 = 3762.50 has been issued. Genesis pays 0.00 and adds nothing.
TEST_F(RegtestNode, IssuedAtTip151) {
  mine(151);
  const nlohmann::json info = result_of(node(), "getinfo");
  EXPECT_EQ(info["blocks"], 151);
  EXPECT_EQ(info["issued"], "3762.50");
  const nlohmann::json set = result_of(node(), "gettxoutsetinfo");
  EXPECT_EQ(set["height"], 151);
  EXPECT_EQ(set["limit"], "3762.50");
  // One coin for each of the 151 mined coinbases; the zero-value genesis output is not among them.
  EXPECT_EQ(set["coins"], 151);
  EXPECT_EQ(set["total"], "3762.50");
  EXPECT_EQ(result_of(node(), "getmininginfo")["reward"], "12.50");
  // The coinbases of heights 1 to 52 are 100 deep; the other 99 are immature.
  EXPECT_EQ(info["balance"], "1300.00");
  // Heights 53 to 150 give 98 * 25 = 2450.00 and height 151 adds 12.50. Together with the balance
  // of 52 * 25 = 1300.00 this is the whole issued amount.
  EXPECT_EQ(info["immature"], "2462.50");
  EXPECT_EQ(info["pending"], "0.00");
  EXPECT_EQ(result_of(node(), "getbalance"), "1300.00");
}

TEST_F(RegtestNode, AddressesAndLabels) {
  const std::string a = result_of(node(), "getnewaddress", {"rent"}).get<std::string>();
  const std::string b = result_of(node(), "getnewaddress").get<std::string>();
  EXPECT_NE(a, b);
  const nlohmann::json list = result_of(node(), "listaddresses");
  // A new wallet already lists two addresses, and the two made here follow them in the order they
  // were created.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0][1], "Mining");
  EXPECT_EQ(list[1][1], "Your address");
  EXPECT_EQ(list[2], (nlohmann::json{a, "rent"}));
  EXPECT_EQ(list[3], (nlohmann::json{b, ""}));
  // The nested braces build an object with a single key, so this also checks that a valid address
  // comes without a reason.
  EXPECT_EQ(result_of(node(), "validateaddress", {a}), (nlohmann::json{{"valid", true}}));
  // An empty address is a normal question with the answer false. Only leaving the parameter out
  // altogether is an error.
  const nlohmann::json bad = result_of(node(), "validateaddress", {""});
  EXPECT_EQ(bad["valid"], false);
  EXPECT_TRUE(bad["reason"].is_string());
}

TEST_F(RegtestNode, ListTransactionsCounts) {
  // Twelve blocks are two more than the default of 10 rows, so the default limit can be told from
  // the full history.
  mine(12);
  const struct {
    std::vector<std::string> params;
    size_t rows;
  } cases[] = {{{}, 10}, {{""}, 10}, {{"0"}, 0}, {{"+3"}, 3}, {{"12"}, 12}, {{"18446744073709551615"}, 12}};
  for (const auto& c : cases) {
    const nlohmann::json rows = result_of(node(), "listtransactions", c.params);
    ASSERT_TRUE(rows.is_array());
    EXPECT_EQ(rows.size(), c.rows) << (c.params.empty() ? "(none)" : c.params[0]);
  }
  for (const std::string bad : {"-3", "3x", "18446744073709551616", " 3"})
    EXPECT_EQ(error_of(node(), "listtransactions", {bad}), "count must be a number");
  // Rows come newest first, so row 0 is the block at the tip, with one confirmation.
  const nlohmann::json newest = result_of(node(), "listtransactions", {"1"})[0];
  EXPECT_EQ(newest["kind"], "mined");
  EXPECT_EQ(newest["confirmations"], 1);
  // The credit here is a number of base units, 25 * 10^8, unlike the decimal text that the balance
  // commands return.
  EXPECT_EQ(newest["credit"], 2'500'000'000u);
  EXPECT_EQ(newest.size(), 11u);
}

TEST_F(RegtestNode, TransactionsFromPoolAndWallet) {
  // At height 101 the earliest coinbases are deep enough to be spent, which the payment built
  // below needs.
  mine(101);
  // Asks for more rows than the 101 that exist, so the last row is the oldest of the whole
  // history.
  const nlohmann::json oldest = result_of(node(), "listtransactions", {"200"}).back();
  const std::string mined = oldest["txid"];
  EXPECT_EQ(result_of(node(), "gettransaction", {mined}), oldest);
  // For a transaction known from the wallet's history the txid must match in case. Capitals still
  // make a well-formed id, hence "not found" and not "not a transaction id".
  EXPECT_EQ(error_of(node(), "gettransaction", {upper(mined)}), "transaction not found");
  EXPECT_EQ(error_of(node(), "gettransaction", {std::string(64, 'e')}), "transaction not found");
  EXPECT_EQ(error_of(node(), "gettransaction", {"xyz"}), "not a transaction id");
  EXPECT_EQ(error_of(node(), "gettransaction"), "missing <txid>");

  // A payment in the pool: its txid in capitals still finds the pool form.
  const std::string to = result_of(node(), "getnewaddress", {"self"}).get<std::string>();
  Payment payment;
  {
    // The wallet lock lives only in this inner block and is released before the payment is
    // submitted to the node.
    auto wallet = t.node->wallet.lock();
    auto built = wallet->build_payment(101, to, 100'000'000, "note", std::nullopt);
    ASSERT_TRUE(built.ok()) << built.error();
    payment = std::move(built).value();
  }
  auto txid = t.node->submit_transaction(payment.tx);
  ASSERT_TRUE(txid.ok()) << txid.error().to_string();
  const nlohmann::json pool = result_of(node(), "gettransaction", {upper(txid->to_hex())});
  EXPECT_EQ(pool["confirmations"], 0);
  EXPECT_EQ(pool["size"], payment.tx.to_bytes().size());
  EXPECT_EQ(pool["fee"], rpc::format_amount_plain(payment.fee));
  EXPECT_EQ(pool["tx"], rpc::tx_to_json(t.node->params, payment.tx));
  // The pool form has four fields, while a row of the wallet's history has eleven, so this shows
  // which of the two answered.
  EXPECT_EQ(pool.size(), 4u);
  EXPECT_EQ(result_of(node(), "getmininginfo")["pooledtx"], 1);
}

TEST_F(RegtestNode, PassphraseAndPhrase) {
  EXPECT_EQ(error_of(node(), "encryptwallet"), "missing <new passphrase>");
  const std::string phrase = result_of(node(), "dumpphrase").get<std::string>();
  // The phrase has 24 words, so 23 spaces separate them.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23);
  // While the wallet is not encrypted, an empty passphrase counts as none given.
  EXPECT_EQ(result_of(node(), "dumpphrase", {""}), phrase);
  EXPECT_EQ(error_of(node(), "encryptwallet", {"short"}), "Use a passphrase of at least 8 characters.");
  EXPECT_EQ(result_of(node(), "encryptwallet", {"correct horse", ""}),
            "Wallet encrypted. If you forget the passphrase, only the 24-word recovery phrase can bring it back.");
  // Once the wallet is encrypted, an absent and an empty passphrase fail with the same text, and a
  // wrong one fails too. The right one gives the same phrase as before, so encrypting does not
  // change it.
  EXPECT_FALSE(call(node(), "dumpphrase").ok());
  EXPECT_FALSE(call(node(), "dumpphrase", {""}).ok());
  EXPECT_EQ(call(node(), "dumpphrase", {""}).error(), call(node(), "dumpphrase").error());
  EXPECT_FALSE(call(node(), "dumpphrase", {"wrong passphrase"}).ok());
  EXPECT_EQ(result_of(node(), "dumpphrase", {"correct horse"}), phrase);
}

TEST_F(RegtestNode, RestoreJoinsItsParameters) {
  const std::string phrase = result_of(node(), "dumpphrase").get<std::string>();
  std::vector<std::string> words;
  // Splits the phrase at its spaces. For the last word find gives npos, which std::min cuts to the
  // phrase's length; at then becomes that length plus one and the loop ends. With "ab cd", at goes
  // 0, 3, 6 and the words are "ab" and "cd".
  for (size_t at = 0; at <= phrase.size();) {
    const size_t end = std::min(phrase.find(' ', at), phrase.size());
    words.push_back(phrase.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(words.size(), 24u);
  const std::string prefix = "Wallet restored. The previous wallet was saved as ";
  // The phrase is given first as one parameter and then as 24 separate ones, as a shell would
  // split it without quotes. Both must restore the same wallet.
  for (const auto& params : {std::vector<std::string>{phrase}, words}) {
    // Each restore saves the wallet it replaces, and moving the test clock on gives each round a
    // second of its own.
    t.clock->set_unix(t.clock->unix_seconds() + 1);
    const std::string reply = result_of(node(), "restorewallet", params).get<std::string>();
    // Has to be fatal: the path is cut out after the prefix below, and substr throws if the reply
    // is shorter than that.
    ASSERT_EQ(reply.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(reply.substr(prefix.size()))));
    EXPECT_EQ(result_of(node(), "dumpphrase"), phrase);
  }
  const std::string none = error_of(node(), "restorewallet");
  EXPECT_EQ(error_of(node(), "restorewallet", {""}), none);
  // Compares the first 35 characters, up to and including the opening bracket, and leaves the
  // detail inside the brackets open.
  EXPECT_EQ(error_of(node(), "restorewallet", {"abandon"}).substr(0, 35), "That recovery phrase is not valid (");
  // The refused restores above must leave the current wallet in place.
  EXPECT_EQ(result_of(node(), "dumpphrase"), phrase);
}

// The check has to recognise the file itself and not just its path text: the targets include a
// path with an extra "." in it, a symbolic link and a hard link, which all lead to files the node
// uses.
TEST_F(RegtestNode, BackupRefusesTheNodesFiles) {
  const std::string in_use = "Backup failed: the destination is a file the node is using";
  const std::filesystem::path chain_db = t.dir / "chain.db";
  const auto chain_size = std::filesystem::file_size(chain_db);
  // With an error code the link calls report failure without throwing. Where the system does not
  // allow a link, that target is simply left out below.
  std::error_code ec;
  std::filesystem::create_symlink(chain_db, t.dir / "chain-link", ec);
  std::filesystem::create_hard_link(chain_db, t.dir / "chain-hard", ec);
  // The cookie must exist before the backups are tried, so that there is content to compare
  // afterwards.
  ASSERT_TRUE(rpc::write_cookie(t.dir.path(), rpc::make_token()));
  const std::string cookie = test_temp::read_file(t.dir / ".cookie");
  std::vector<std::filesystem::path> targets{chain_db, t.dir / "wallet.dat", t.dir / ".cookie", t.dir / "." / ".cookie"};
  if (std::filesystem::exists(t.dir / "chain-link")) targets.push_back(t.dir / "chain-link");
  if (std::filesystem::exists(t.dir / "chain-hard")) targets.push_back(t.dir / "chain-hard");
  for (const auto& target : targets)
    EXPECT_EQ(error_of(node(), "backupwallet", {platform::path_text(target)}), in_use) << target;
  // A backup that wrote through the path or through either link would most likely change this
  // size.
  EXPECT_EQ(std::filesystem::file_size(chain_db), chain_size);
  EXPECT_TRUE(test_temp::read_file(t.dir / ".cookie") == cookie);  // (a wallet there would be shown in full)
  EXPECT_EQ(result_of(node(), "getblockcount"), 0);
  EXPECT_EQ(error_of(node(), "backupwallet"), "missing <file>");
  const std::filesystem::path copy = t.dir / "copy.dat";
  EXPECT_EQ(result_of(node(), "backupwallet", {platform::path_text(copy)}), "ok");
  EXPECT_EQ(std::filesystem::file_size(copy), std::filesystem::file_size(t.dir / "wallet.dat"));
}

TEST(RpcMain, GenerateOnlyOnRegtest) {
  MainNode m;
  // Even "x" gets the network's refusal, so the network is checked before the count is read.
  for (const char* count : {"0", "5", "x"})
    EXPECT_EQ(error_of(m.node, "generate", {count}), "generate only works with -regtest. Use setgenerate true.");
}

TEST_F(RegtestNode, Generate) {
  EXPECT_EQ(error_of(node(), "generate"), "missing <count>");
  EXPECT_EQ(error_of(node(), "generate", {"x"}), "count must be a number");
  EXPECT_EQ(error_of(node(), "generate", {"-1"}), "count must be a number");
  // A count of zero is valid and gives an empty list, not null.
  EXPECT_EQ(result_of(node(), "generate", {"0"}), nlohmann::json::array());
  const uint64_t before = result_of(node(), "getblockcount").get<uint64_t>();
  const nlohmann::json hashes = result_of(node(), "generate", {"2"});
  ASSERT_EQ(hashes.size(), 2u);
  // The blocks are already part of the chain when the call returns. Their hashes are listed from
  // the lowest height up, so hashes[0] belongs to before + 1.
  EXPECT_EQ(result_of(node(), "getblockcount").get<uint64_t>(), before + 2);
  EXPECT_EQ(result_of(node(), "getblockhash", {std::to_string(before + 1)}), hashes[0]);
  EXPECT_EQ(result_of(node(), "getblockhash", {std::to_string(before + 2)}), hashes[1]);
}

TEST_F(RegtestNode, SendToAddress) {
  // The amount is read before the address.
  EXPECT_EQ(error_of(node(), "sendtoaddress"), "missing <amount>");
  EXPECT_EQ(error_of(node(), "sendtoaddress", {"anything"}), "missing <amount>");
  EXPECT_EQ(error_of(node(), "sendtoaddress", {"anything", "abc"}), "Enter an amount such as 1.5");
  EXPECT_EQ(error_of(node(), "sendtoaddress", {"anything", "1.123456789"}), "Amounts can have at most 8 decimal places");
  // At height 101 the wallet has coinbases deep enough to spend; without them there would be
  // nothing to send.
  mine(101);
  const std::string to = result_of(node(), "getnewaddress").get<std::string>();
  const nlohmann::json txid = result_of(node(), "sendtoaddress", {to, "1.5", "rent", ""});
  ASSERT_TRUE(txid.is_string());
  const auto hash = Hash256::from_hex(txid.get<std::string>());
  ASSERT_TRUE(hash.has_value());
  // The returned txid must name a transaction waiting in the node's own pool, so the command has
  // submitted it and not just built it.
  EXPECT_TRUE(node()->chain.lock()->mempool.contains(*hash));
}

TEST(RpcMain, DeploymentsAndAddresses) {
  MainNode m;
  // With no deployments the reply is an empty object, not null or a list.
  EXPECT_EQ(result_of(m.node, "getdeploymentinfo"), nlohmann::json::object());
  const Params test = Params::test();
  const std::string test_address = crypto::encode_address(test.hrp, 0, Bytes(28, 5));
  // An address of another network is answered with valid false and a reason, not with an error.
  // The reason is the decoder's own text, unchanged.
  const nlohmann::json v = result_of(m.node, "validateaddress", {test_address});
  EXPECT_EQ(v["valid"], false);
  EXPECT_EQ(v["reason"], crypto::decode_address(m.node->params.hrp, test_address).error());
  // The reason must name the prefix this network expects: its human-readable part followed by "1",
  // the separator in Bech32 addresses.
  EXPECT_NE(v["reason"].get<std::string>().find(m.node->params.hrp + "1"), std::string::npos);
  // A round trip: an address this node makes must be valid under its own network's rules.
  const std::string main_address = result_of(m.node, "getnewaddress").get<std::string>();
  EXPECT_EQ(result_of(m.node, "validateaddress", {main_address}), (nlohmann::json{{"valid", true}}));
  EXPECT_EQ(error_of(m.node, "validateaddress"), "missing <address>");
  const nlohmann::json info = result_of(m.node, "getinfo");
  EXPECT_EQ(info["network"], "main");
  EXPECT_EQ(info["blocks"], 0);
  EXPECT_EQ(info["issued"], "0.00");
  EXPECT_EQ(info["difficulty"], 1.0);
  EXPECT_EQ(result_of(m.node, "getblockhash", {"0"}), m.node->params.genesis_hash.to_hex());
  EXPECT_EQ(result_of(m.node, "getblock", {m.node->params.genesis_hash.to_hex()})["tx"][0]["coinbase"], true);
}

}  // namespace
}  // namespace fenk
