/*
 * Answers commands by name: the dispatcher searches a fixed table and calls the function it finds
 * with the node and the parameter texts. Parameters arrive as plain text that each command parses
 * itself, and failures are returned as message texts. A command here that reads the chain directly
 * locks it and keeps the lock until it returns, so the chain fields of one answer describe the
 * same tip. The wallet commands are only listed in the table; their functions are declared in
 * another header.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "src/deploy.h"
#include "src/miner.h"
#include "src/node.h"
#include "src/node_options.h"
#include "src/platform/process.h"
#include "src/pow.h"
#include "src/rpc.h"
#include "src/rpc_commands.h"
#include "src/ser.h"

namespace fenk::rpc {
namespace {

// Width to which help_text pads a usage before its description: "getinfo" has 7 characters and
// gets 30 spaces. A usage of 37 or more characters would run straight into its description, as no
// other space is added.
constexpr size_t kHelpColumn = 37;

// (usage, description); an empty description leaves the usage alone on its line.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kHelpLines{{
    {"getinfo", "overview of this node"},
    {"getblockcount", "height of the best chain"},
    {"getblockhash <height>", ""},
    {"getblock <hash>", ""},
    {"gettransaction <txid>", "a wallet or memory pool transaction"},
    {"gettxoutsetinfo", "count and total of all unspent coins"},
    {"getmininginfo", ""},
    {"getpeerinfo", ""},
    {"getdeploymentinfo", "state of network upgrades"},
    {"getbalance", ""},
    {"getnewaddress [label]", ""},
    {"listaddresses", ""},
    {"validateaddress <address>", ""},
    {"listtransactions [count]", ""},
    {"sendtoaddress <address> <amount> [note] [passphrase]", ""},
    {"sendrawtransaction <hex>", ""},
    {"setgenerate <true|false> [threads]", "turn mining on or off"},
    {"encryptwallet <new passphrase> [old passphrase]", ""},
    {"dumpphrase [passphrase]", "show the 24-word recovery phrase"},
    {"restorewallet <24 words>", "replace the wallet (the old file is kept)"},
    {"backupwallet <file>", ""},
    {"addnode <host[:port]>", ""},
    {"generate <count>", "mine instantly (regtest only)"},
    {"stop", ""},
}};

// Low 128 bits of a work value as a double, rounded to nearest.
double low_128_as_double(const U256& work) {
  // limbs[0] is the lowest 64 bits and limbs[1] counts units of 2^64, the factor below. Higher
  // limbs are ignored, so the result stands for the whole work only while that is below 2^128.
  const auto& limbs = work.limbs();
  return static_cast<double>(limbs[1]) * 18446744073709551616.0 + static_cast<double>(limbs[0]);
}

// JSON has no form for infinity or NaN, so such a value, for instance from a division by zero, is
// shown as null.
nlohmann::json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// The work of `bits` over the work of the pow-limit bits.
double difficulty_of(const Params& params, uint32_t bits) {
  // The pow-limit bits themselves give 1.0, and a block with twice their work gives 2.0. Invalid
  // bits have work 0: as `bits` they give 0, as the network's limit they make the quotient
  // infinite or NaN.
  return low_128_as_double(pow::work_from_bits(bits)) / low_128_as_double(pow::work_from_bits(params.pow_limit_bits));
}

// The difficulty of the block after the tip. Requires: the chain lock is held.
double next_difficulty(const Params& params, const Chain& chain) {
  // next_bits wants the parent's values, so the tip's own time, anchor time and height are passed,
  // not those of the coming block.
  const HeaderEntry& tip = chain.tip_entry();
  return difficulty_of(params, pow::next_bits(params, tip.header.time, tip.anchor_time, tip.height));
}

Reply help(const std::shared_ptr<Node>&, const ParamList&) { return nlohmann::json(help_text()); }

// The flag ends server_loop only at its next check, which comes after this answer has been handed
// to the server, so the caller still gets the text.
Reply stop(const std::shared_ptr<Node>& node, const ParamList&) {
  node->stop = true;
  return nlohmann::json("Fenk is stopping");
}

Reply getblockcount(const std::shared_ptr<Node>& node, const ParamList&) {
  auto chain = node->chain.lock();
  return nlohmann::json(chain->tip_height());
}

Reply getblockhash(const std::shared_ptr<Node>& node, const ParamList& params) {
  auto text = param(params, 0, "height");
  if (!text) return Err{text.error()};
  const auto height = node::parse_number(*text, UINT32_MAX);
  if (!height) return Err{std::string("height must be a number")};
  auto chain = node->chain.lock();
  // Active hashes are indexed by height. With 101 of them, heights 0 to 100 are answered and 101
  // is refused. The lock covers both the test and the access below, so the list cannot shrink in
  // between.
  if (*height >= chain->active().size()) return Err{std::string("no block at that height")};
  return nlohmann::json(chain->active()[*height].to_hex());
}

std::string bits_text(uint32_t bits) {
  // Eight digits and the closing zero byte. Leading zeros are kept, so 0x1f is written as
  // "0000001f".
  std::array<char, 9> text{};
  std::snprintf(text.data(), text.size(), "%08x", bits);
  return text.data();
}

Reply getblock(const std::shared_ptr<Node>& node, const ParamList& params) {
  auto text = param(params, 0, "hash");
  if (!text) return Err{text.error()};
  const auto hash = Hash256::from_hex(*text);
  if (!hash) return Err{std::string("not a block hash")};
  auto chain = node->chain.lock();
  // Three outcomes: a failed read gives its own text, a read without a block falls through to
  // "block not found", and a block is shown. The index entry is needed as well, because the height
  // comes from there and not from the block.
  auto read = chain->read_block(*hash);
  if (!read) return Err{read.error().to_string()};
  const HeaderEntry* entry = chain->header_entry(*hash);
  // Stored data without an index entry only comes from a damaged file; it is not a block to show.
  if (!*read || entry == nullptr) return Err{std::string("block not found")};
  const Block& block = **read;
  nlohmann::json txs = nlohmann::json::array();
  for (const Transaction& tx : block.transactions) txs.push_back(tx_to_json(node->params, tx));
  nlohmann::json object = nlohmann::json::object();
  // A block off the active chain is shown too; this field is what tells the two apart.
  object["active"] = chain->is_in_active_chain(*hash);
  object["bits"] = bits_text(block.header.bits);
  object["hash"] = hash->to_hex();
  object["height"] = entry->height;
  object["merkleroot"] = block.header.merkle_root.to_hex();
  object["nonce"] = block.header.nonce;
  object["previous"] = block.header.prev.to_hex();
  // The length of the block encoded again, in bytes.
  object["size"] = static_cast<uint64_t>(block.to_bytes().size());
  object["time"] = block.header.time;
  object["tx"] = std::move(txs);
  object["version"] = block.header.version;
  return object;
}

Reply gettxoutsetinfo(const std::shared_ptr<Node>& node, const ParamList&) {
  auto chain = node->chain.lock();
  auto stats = chain->coin_stats();
  if (!stats) return Err{stats.error().to_string()};
  const uint32_t height = chain->tip_height();
  nlohmann::json object = nlohmann::json::object();
  object["coins"] = stats->first;
  object["height"] = height;
  // Taken under the same lock as the coin total, so "limit" and "total" refer to the same tip.
  object["limit"] = format_amount_plain(issued_coins(node->params, height));
  object["total"] = format_amount_plain(stats->second);
  return object;
}

Reply getmininginfo(const std::shared_ptr<Node>& node, const ParamList&) {
  constexpr uint32_t kRateWindow = 120;
  auto chain = node->chain.lock();
  nlohmann::json object = nlohmann::json::object();
  object["difficulty"] = finite_or_null(difficulty_of(node->params, chain->next_bits()));
  object["hashrate"] = finite_or_null(node->miner.hash_rate());
  object["networkhashrate"] = finite_or_null(chain->network_hash_rate(kRateWindow));
  object["pooledtx"] = static_cast<uint64_t>(chain->mempool.count());
  // The number of active blocks is the height of the next one, as the list starts at height 0:
  // with the tip at 100 it holds 101 entries, and the reward shown is that of height 101.
  object["reward"] = format_amount_plain(node->params.block_subsidy(static_cast<uint32_t>(chain->active().size())));
  object["status"] = node->miner.status();
  object["threads"] = node->miner.threads.load();
  return object;
}

Reply getpeerinfo(const std::shared_ptr<Node>& node, const ParamList&) {
  nlohmann::json array = nlohmann::json::array();
  for (const PeerInfo& info : node->network.peer_info(node->clock->monotonic_nanos())) {
    nlohmann::json row = nlohmann::json::object();
    row["addr"] = info.addr;
    row["agent"] = info.agent;
    row["connected_secs"] = info.connected_secs;
    row["height"] = info.height;
    row["inbound"] = info.inbound;
    // Null when no ping time is held for the peer, which keeps it apart from a time of 0.
    row["ping_ms"] = info.ping_ms ? nlohmann::json(*info.ping_ms) : nlohmann::json(nullptr);
    array.push_back(std::move(row));
  }
  return array;
}

Reply getdeploymentinfo(const std::shared_ptr<Node>& node, const ParamList&) {
  auto chain = node->chain.lock();
  nlohmann::json object = nlohmann::json::object();
  for (auto& [name, state] : deploy::states_at_tip(*chain)) object[name] = std::move(state);
  return object;
}

Reply sendrawtransaction(const std::shared_ptr<Node>& node, const ParamList& params) {
  auto text = param(params, 0, "hex");
  if (!text) return Err{text.error()};
  // The buffer below has half as many bytes as the text has digits, so an odd count must be
  // refused first: "abc" would get room for one byte only.
  if (text->size() % 2 != 0) return Err{std::string("not hexadecimal")};
  Bytes bytes(text->size() / 2);
  if (!ser::hex_decode(*text, bytes)) return Err{std::string("not hexadecimal")};
  auto tx = Transaction::from_bytes(bytes);
  if (!tx) return Err{tx.error().to_string()};
  auto txid = node->submit_transaction(*tx);
  if (!txid) return Err{txid.error().to_string()};
  return nlohmann::json(txid->to_hex());
}

Reply setgenerate(const std::shared_ptr<Node>& node, const ParamList& params) {
  // The thread count is applied first, before the switch is even read.
  if (params.size() >= 2 && !params[1].empty()) {
    const auto wanted = node::parse_number(params[1].view(), UINT64_MAX);
    if (!wanted) return Err{std::string("threads must be a number")};
    const uint64_t processors = std::max(1u, platform::processor_count());
    // Keeps the count between 1 and the number of processors: on 8 processors 0 becomes 1, 5 stays
    // 5 and 64 becomes 8. The upper limit also makes the cast to 32 bits lossless.
    node->miner.threads = static_cast<uint32_t>(*wanted == 0 ? 1 : std::min(*wanted, processors));
  }
  auto on = param(params, 0, "true|false");
  if (!on) return Err{on.error()};
  // Only the exact text "true" turns mining on; any other text, "True" and "1" included, turns it
  // off. The reply is the state read back.
  node->miner.enabled = *on == "true";
  return nlohmann::json(node->miner.enabled.load());
}

// "ok" says that the host was handed to the network code, not that a connection to it exists.
Reply addnode(const std::shared_ptr<Node>& node, const ParamList& params) {
  auto host = param(params, 0, "host");
  if (!host) return Err{host.error()};
  node->network.add_node(std::string(*host));
  return nlohmann::json("ok");
}

Reply generate(const std::shared_ptr<Node>& node, const ParamList& params) {
  // Tested before the count, so other networks get this text even when the count is missing or
  // wrong.
  if (node->params.name != "regtest") return Err{std::string("generate only works with -regtest. Use setgenerate true.")};
  auto count_text = param(params, 0, "count");
  if (!count_text) return Err{count_text.error()};
  const auto count = node::parse_number(*count_text, UINT64_MAX);
  if (!count) return Err{std::string("count must be a number")};
  // No lock held: block submission takes the locks it needs.
  auto hashes = miner::generate(*node, *count);
  if (!hashes) return Err{std::move(hashes).error()};
  nlohmann::json array = nlohmann::json::array();
  for (const Hash256& hash : *hashes) array.push_back(hash.to_hex());
  return array;
}

Reply getinfo(const std::shared_ptr<Node>& node, const ParamList&) {
  // Fetched before the chain lock is taken, so a block arriving in between can leave the balances
  // one step behind the tip shown.
  const Balances balances = node->wallet_balances();
  auto chain = node->chain.lock();
  const uint32_t height = chain->tip_height();
  nlohmann::json info = nlohmann::json::object();
  info["balance"] = format_amount_plain(balances.balance);
  info["bestblockhash"] = chain->tip_hash().to_hex();
  info["blocks"] = height;
  info["connections"] = static_cast<uint64_t>(node->network.connection_count());
  info["contested"] = chain->is_contested();
  info["difficulty"] = finite_or_null(next_difficulty(node->params, *chain));
  const auto error = node->last_error();
  info["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  // One less than the number of headers, so a list with a single header gives 0. The list must not
  // be empty, or the unsigned subtraction would wrap.
  info["headers"] = static_cast<uint64_t>(chain->best_headers().size() - 1);
  info["immature"] = format_amount_plain(balances.immature);
  info["issued"] = format_amount_plain(issued_coins(node->params, height));
  info["mining"] = node->miner.status();
  info["network"] = node->params.name;
  info["pending"] = format_amount_plain(balances.pending);
  info["sync"] = chain->is_synced();
  info["upgrade_needed"] = chain->upgrade_needed();
  info["version"] = std::string(params::kProgramVersion);
  return info;
}

namespace wc = wallet_commands;

// Holds the 24 commands of the help text and "help" itself. The array size must match the rows: a
// spare row would have an empty name and a null function, and a request without a method, which
// arrives as an empty name, would call it.
constexpr std::array<std::pair<std::string_view, Command>, 25> kCommands{{
    {"help", help},
    {"stop", stop},
    {"getinfo", getinfo},
    {"getblockcount", getblockcount},
    {"getblockhash", getblockhash},
    {"getblock", getblock},
    {"gettxoutsetinfo", gettxoutsetinfo},
    {"getmininginfo", getmininginfo},
    {"getpeerinfo", getpeerinfo},
    {"getdeploymentinfo", getdeploymentinfo},
    {"sendrawtransaction", sendrawtransaction},
    {"setgenerate", setgenerate},
    {"addnode", addnode},
    {"generate", generate},
    {"getbalance", wc::getbalance},
    {"getnewaddress", wc::getnewaddress},
    {"listaddresses", wc::listaddresses},
    {"validateaddress", wc::validateaddress},
    {"gettransaction", wc::gettransaction},
    {"listtransactions", wc::listtransactions},
    {"sendtoaddress", wc::sendtoaddress},
    {"encryptwallet", wc::encryptwallet},
    {"dumpphrase", wc::dumpphrase},
    {"restorewallet", wc::restorewallet},
    {"backupwallet", wc::backupwallet},
}};

}  // namespace

std::string help_text() {
  std::string text;
  for (const auto& [usage, description] : kHelpLines) {
    if (!text.empty()) text += '\n';
    std::string line(usage);
    if (!description.empty()) {
      if (line.size() < kHelpColumn) line.resize(kHelpColumn, ' ');
      line += description;
    }
    text += line;
  }
  return text;
}

// Sums whole halving periods at a time instead of single heights. With an interval of 10 and
// height 25 it adds 10 * 2,500,000,000, 10 * 1,250,000,000 and 5 * 625,000,000, which is
// 40,625,000,000 base units. Height 0 gives 0.
Amount issued_coins(const Params& params, uint32_t height) {
  uint64_t n = height;
  Amount subsidy = 2'500'000'000;
  Amount total = 0;
  while (n > 0) {
    const uint64_t m = std::min<uint64_t>(params.halving_interval, n);
    total += subsidy * m;
    n -= m;
    // The next halving would give 0 by integer division, so later heights add nothing.
    if (subsidy <= 1) break;
    subsidy /= 2;
  }
  return total;
}

// The view points into `params` and is valid only as long as that list. An empty text counts as
// present; only a short list gives the "missing" message.
Result<std::string_view, std::string> param(const ParamList& params, size_t index, std::string_view name) {
  if (index >= params.size()) return Err{"missing <" + std::string(name) + ">"};
  return params[index].view();
}

// Names are compared byte for byte, so "Help" is unknown. The first matching row is run and its
// reply passed on unchanged.
Reply dispatch(const std::shared_ptr<Node>& node, std::string_view method, const ParamList& params) {
  for (const auto& [name, command] : kCommands)
    if (name == method) return command(node, params);
  return Err{"Unknown command '" + std::string(method) + "'. Try help."};
}

}  // namespace fenk::rpc
