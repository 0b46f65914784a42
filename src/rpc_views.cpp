#include <algorithm>

#include "src/crypto.h"
#include "src/rpc.h"

namespace fenk::rpc {
namespace {

// Bech32m carries a version in one 5-bit group; a larger one has no address at all.
constexpr uint8_t kFirstVersionWithoutAddress = 32;

}  // namespace

std::string format_amount_plain(Amount units) {
  std::string text = types::format_amount(units);
  std::erase(text, ',');
  return text;
}

nlohmann::json inputs_to_json(const std::vector<TxIn>& inputs) {
  nlohmann::json array = nlohmann::json::array();
  for (const TxIn& in : inputs) {
    nlohmann::json row = nlohmann::json::object();
    row["txid"] = in.prevout.txid.to_hex();
    row["vout"] = in.prevout.index;
    array.push_back(std::move(row));
  }
  return array;
}

std::string output_address(std::string_view prefix, const TxOut& out) {
  // A block may pay any version; one that no address can hold shows as the empty text.
  if (out.version >= kFirstVersionWithoutAddress) return {};
  return crypto::encode_address(prefix, out.version, out.program);
}

nlohmann::json outputs_to_json(const std::vector<TxOut>& outputs, std::string_view prefix) {
  nlohmann::json array = nlohmann::json::array();
  for (const TxOut& out : outputs) {
    nlohmann::json row = nlohmann::json::object();
    row["address"] = output_address(prefix, out);
    row["value"] = format_amount_plain(out.value);
    array.push_back(std::move(row));
  }
  return array;
}

nlohmann::json tx_to_json(const Params& params, const Transaction& tx) {
  nlohmann::json object = nlohmann::json::object();
  object["coinbase"] = tx.is_coinbase();
  object["inputs"] = inputs_to_json(tx.inputs);
  object["outputs"] = outputs_to_json(tx.outputs, params.hrp);
  object["txid"] = tx.txid().to_hex();
  return object;
}

std::optional<HistoryEntry> find_history_entry(std::vector<HistoryEntry> rows, std::string_view txid) {
  for (HistoryEntry& row : rows) {
    if (row.txid == txid) return std::move(row);
  }
  return std::nullopt;
}

}  // namespace fenk::rpc
