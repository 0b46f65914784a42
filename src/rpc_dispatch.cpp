#include <array>
#include <cmath>
#include <utility>

#include "src/node.h"
#include "src/pow.h"
#include "src/rpc.h"

namespace fenk::rpc {
namespace {

using Command = Reply (*)(const std::shared_ptr<Node>& node, const ParamList& params);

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
  const auto& limbs = work.limbs();
  return static_cast<double>(limbs[1]) * 18446744073709551616.0 + static_cast<double>(limbs[0]);
}

nlohmann::json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// The difficulty of the block after the tip: its work over the work of the pow-limit bits.
// Requires: the chain lock is held.
double next_difficulty(const Params& params, const Chain& chain) {
  const HeaderEntry& tip = chain.tip_entry();
  const uint32_t bits = pow::next_bits(params, tip.header.time, tip.anchor_time, tip.height);
  return low_128_as_double(pow::work_from_bits(bits)) / low_128_as_double(pow::work_from_bits(params.pow_limit_bits));
}

Reply help(const std::shared_ptr<Node>&, const ParamList&) { return nlohmann::json(help_text()); }

Reply stop(const std::shared_ptr<Node>& node, const ParamList&) {
  node->stop = true;
  return nlohmann::json("Fenk is stopping");
}

Reply getblockcount(const std::shared_ptr<Node>& node, const ParamList&) {
  auto chain = node->chain.lock();
  return nlohmann::json(static_cast<uint64_t>(chain->active().size() - 1));
}

Reply getinfo(const std::shared_ptr<Node>& node, const ParamList&) {
  const Balances balances = node->wallet_balances();
  auto chain = node->chain.lock();
  const uint32_t height = static_cast<uint32_t>(chain->active().size() - 1);
  nlohmann::json info = nlohmann::json::object();
  info["balance"] = format_amount_plain(balances.balance);
  info["bestblockhash"] = chain->tip_hash().to_hex();
  info["blocks"] = height;
  info["connections"] = static_cast<uint64_t>(node->network.connection_count());
  info["contested"] = chain->is_contested();
  info["difficulty"] = finite_or_null(next_difficulty(node->params, *chain));
  const auto error = node->last_error();
  info["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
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

constexpr std::array<std::pair<std::string_view, Command>, 4> kCommands{{
    {"help", help},
    {"stop", stop},
    {"getinfo", getinfo},
    {"getblockcount", getblockcount},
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

Amount issued_coins(const Params& params, uint32_t height) {
  uint64_t n = height;
  Amount subsidy = 2'500'000'000;
  Amount total = 0;
  while (n > 0) {
    const uint64_t m = std::min<uint64_t>(params.halving_interval, n);
    total += subsidy * m;
    n -= m;
    if (subsidy <= 1) break;
    subsidy /= 2;
  }
  return total;
}

Result<std::string_view, std::string> param(const ParamList& params, size_t index, std::string_view name) {
  if (index >= params.size()) return Err{"missing <" + std::string(name) + ">"};
  return params[index].view();
}

Reply dispatch(const std::shared_ptr<Node>& node, std::string_view method, const ParamList& params) {
  for (const auto& [name, command] : kCommands)
    if (name == method) return command(node, params);
  return Err{"Unknown command '" + std::string(method) + "'. Try help."};
}

}  // namespace fenk::rpc
