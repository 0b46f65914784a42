// The wallet and payment arms of the dispatcher. Each holds at most one of the chain lock and the
// wallet lock at a time; secrets are read from the parameters in place, and every copy of one is a
// wiping buffer.
#include <filesystem>
#include <string>

#include "src/crypto.h"
#include "src/lib/utf8.h"
#include "src/node.h"
#include "src/node_options.h"
#include "src/platform/file.h"
#include "src/rpc_commands.h"

namespace fenk::rpc::wallet_commands {
namespace {

constexpr size_t kDefaultListCount = 10;

// A node assembled without a wallet (only in tests of other parts) answers wallet commands with this.
Err<std::string> no_wallet() { return Err{std::string("no wallet is loaded")}; }

// An optional passphrase: the parameter when it is there and not empty.
std::optional<std::string_view> optional_passphrase(const ParamList& params, size_t index) {
  if (index < params.size() && !params[index].empty()) return params[index].view();
  return std::nullopt;
}

// A path from the user's UTF-8 text.
std::filesystem::path user_path(std::string_view text) {
  const std::string valid = utf8::replace_invalid(text);
  return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
}

// Whether `destination` names chain.db or .cookie of the node, under any name or link: the wallet
// refuses its own file, and a copy over either would ruin what the node is using.
bool is_node_file(const Node& node, const std::filesystem::path& destination) {
  auto theirs = platform::file_id(destination);
  if (!theirs) return false;
  for (const char* name : {"chain.db", ".cookie"}) {
    auto ours = platform::file_id(node.data_dir / name);
    if (ours && *ours == *theirs) return true;
  }
  return false;
}

// The tip height, read under the chain lock alone.
uint32_t current_tip(Node& node) {
  auto chain = node.chain.lock();
  return chain->tip_height();
}

}  // namespace

Reply getbalance(const std::shared_ptr<Node>& node, const ParamList&) {
  return nlohmann::json(format_amount_plain(node->wallet_balances().balance));
}

Reply getnewaddress(const std::shared_ptr<Node>& node, const ParamList& params) {
  const std::string_view label = params.empty() ? std::string_view() : params[0].view();
  auto wallet = node->wallet.lock();
  if (!wallet.get()) return no_wallet();
  auto address = wallet->new_address(label);
  if (!address) return Err{std::move(address).error()};
  return nlohmann::json(*address);
}

Reply listaddresses(const std::shared_ptr<Node>& node, const ParamList&) {
  auto wallet = node->wallet.lock();
  if (!wallet.get()) return no_wallet();
  nlohmann::json array = nlohmann::json::array();
  for (auto& [address, label] : wallet->addresses()) array.push_back(nlohmann::json::array({address, label}));
  return array;
}

Reply validateaddress(const std::shared_ptr<Node>& node, const ParamList& params) {
  auto text = param(params, 0, "address");
  if (!text) return Err{text.error()};
  auto decoded = crypto::decode_address(node->params.hrp, *text);
  nlohmann::json object = nlohmann::json::object();
  if (!decoded) object["reason"] = decoded.error();
  object["valid"] = decoded.ok();
  return object;
}

Reply gettransaction(const std::shared_ptr<Node>& node, const ParamList& params) {
  auto text = param(params, 0, "txid");
  if (!text) return Err{text.error()};
  const auto txid = Hash256::from_hex(*text);
  if (!txid) return Err{std::string("not a transaction id")};
  uint32_t tip = 0;
  {
    auto chain = node->chain.lock();
    if (const MempoolEntry* entry = chain->mempool.find(*txid)) {
      nlohmann::json object = nlohmann::json::object();
      object["confirmations"] = 0;
      object["fee"] = format_amount_plain(entry->fee);
      object["size"] = entry->size;
      object["tx"] = tx_to_json(node->params, entry->tx);
      return object;
    }
    tip = chain->tip_height();
  }
  std::vector<HistoryEntry> rows;
  {
    auto wallet = node->wallet.lock();
    if (!wallet.get()) return no_wallet();
    rows = wallet->history(tip);
  }
  auto found = find_history_entry(std::move(rows), *text);
  if (!found) return Err{std::string("transaction not found")};
  return found->serialize();
}

Reply listtransactions(const std::shared_ptr<Node>& node, const ParamList& params) {
  uint64_t count = kDefaultListCount;
  if (!params.empty() && !params[0].empty()) {
    const auto given = node::parse_number(params[0].view(), UINT64_MAX);
    if (!given) return Err{std::string("count must be a number")};
    count = *given;
  }
  const uint32_t tip = current_tip(*node);
  std::vector<HistoryEntry> rows;
  {
    auto wallet = node->wallet.lock();
    if (!wallet.get()) return no_wallet();
    rows = wallet->history(tip);
  }
  nlohmann::json array = nlohmann::json::array();
  for (size_t i = 0; i < rows.size() && i < count; ++i) array.push_back(rows[i].serialize());
  return array;
}

Reply sendtoaddress(const std::shared_ptr<Node>& node, const ParamList& params) {
  // The amount is read first, so a call without parameters asks for it.
  auto amount_text = param(params, 1, "amount");
  if (!amount_text) return Err{amount_text.error()};
  auto amount = types::parse_amount(*amount_text);
  if (!amount) return Err{std::move(amount).error()};
  auto address = param(params, 0, "address");
  if (!address) return Err{address.error()};
  const std::string_view note = params.size() >= 3 ? params[2].view() : std::string_view();
  // No lock here: both operations take the chain and wallet locks they need.
  auto payment = node->create_payment(*address, *amount, note, optional_passphrase(params, 3));
  if (!payment) return Err{std::move(payment).error()};
  auto txid = node->send_payment(*payment);
  if (!txid) return Err{std::move(txid).error()};
  return nlohmann::json(txid->to_hex());
}

Reply encryptwallet(const std::shared_ptr<Node>& node, const ParamList& params) {
  auto wallet = node->wallet.lock();
  if (!wallet.get()) return no_wallet();
  const auto old_passphrase = optional_passphrase(params, 1);
  auto new_passphrase = param(params, 0, "new passphrase");
  if (!new_passphrase) return Err{new_passphrase.error()};
  auto sealed = wallet->set_passphrase(old_passphrase, *new_passphrase);
  if (!sealed) return Err{std::move(sealed).error()};
  return nlohmann::json(
      "Wallet encrypted. If you forget the passphrase, only the 24-word recovery phrase can bring it back.");
}

Reply dumpphrase(const std::shared_ptr<Node>& node, const ParamList& params) {
  auto wallet = node->wallet.lock();
  if (!wallet.get()) return no_wallet();
  auto phrase = wallet->recovery_phrase(optional_passphrase(params, 0));
  if (!phrase) return Err{std::move(phrase).error()};
  return nlohmann::json(phrase->view());
}

Reply restorewallet(const std::shared_ptr<Node>& node, const ParamList& params) {
  auto wallet = node->wallet.lock();
  if (!wallet.get()) return no_wallet();
  SecretBuffer words;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) words.append(std::string_view(" "));
    words.append(params[i].view());
  }
  auto copy = wallet->restore(words.view(), node->params);
  if (!copy) return Err{std::move(copy).error()};
  return nlohmann::json("Wallet restored. The previous wallet was saved as " + platform::path_text(*copy));
}

Reply backupwallet(const std::shared_ptr<Node>& node, const ParamList& params) {
  auto wallet = node->wallet.lock();
  if (!wallet.get()) return no_wallet();
  auto file = param(params, 0, "file");
  if (!file) return Err{file.error()};
  const std::filesystem::path destination = user_path(*file);
  // File locks are only advisory on POSIX systems: copying over the open chain.db would cut it, and
  // over .cookie would lock every client out until the next start.
  if (is_node_file(*node, destination))
    return Err{std::string("Backup failed: the destination is a file the node is using")};
  auto done = wallet->backup(destination);
  if (!done) return Err{std::move(done).error()};
  return nlohmann::json("ok");
}

}  // namespace fenk::rpc::wallet_commands
