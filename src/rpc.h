// The local command channel: the server that answers JSON commands on 127.0.0.1, its dispatcher,
// the JSON forms it shares, and the command-line client that talks to it.
//
// Envelope: a request body is a JSON object with "method" (a string) and "params" (an array); a
// reply body is {"error":...,"result":...}, one of them null, keys in ascending order in every
// object. The access token is 32 random bytes as 64 lower-case hex digits, written to ".cookie" in
// the data folder at every start and sent by the client as "Authorization: Bearer <token>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/chain.h"
#include "src/lib/http.h"
#include "src/lib/secret.h"
#include "src/params.h"
#include "src/result.h"
#include "src/types.h"
#include "src/wallet.h"

namespace fenk {
class Node;
namespace http {
class Server;
}

namespace rpc {

// The positional parameters of one command, index 0 first. They may hold passphrases.
using ParamList = std::vector<SecretString>;
// A command's JSON result or its message text.
using Reply = Result<nlohmann::json, std::string>;
using Dispatcher = std::function<Reply(std::string_view method, const ParamList& params)>;

// ----- dispatcher -------------------------------------------------------------------------------

// Runs the command `method` with `params` on the node; never fails in any other way than a text.
Reply dispatch(const std::shared_ptr<Node>& node, std::string_view method, const ParamList& params);
// The parameter at `index`, or "missing <name>" when the list is shorter.
Result<std::string_view, std::string> param(const ParamList& params, size_t index, std::string_view name);
// The help text of the commands: 24 lines, no line feed after the last.
std::string help_text();
// Coins issued by the subsidies of heights 1 to `height`, in base units.
Amount issued_coins(const Params& params, uint32_t height);

// ----- JSON views -------------------------------------------------------------------------------

// The amount as types::format_amount writes it, without the thousands separators ("1234.50").
std::string format_amount_plain(Amount units);
// {"coinbase","inputs","outputs","txid"} of `tx`, addresses with the network's prefix.
nlohmann::json tx_to_json(const Params& params, const Transaction& tx);
// One {"txid","vout"} object per input, in input order.
nlohmann::json inputs_to_json(const std::vector<TxIn>& inputs);
// One {"address","value"} object per output, in output order.
nlohmann::json outputs_to_json(const std::vector<TxOut>& outputs, std::string_view prefix);
// The address of an output's program of any length; the empty text for a version of 32 or more,
// which no address can carry.
std::string output_address(std::string_view prefix, const TxOut& out);
// The first row whose txid text equals `txid` byte for byte (no case folding); the rest are dropped.
std::optional<HistoryEntry> find_history_entry(std::vector<HistoryEntry> rows, std::string_view txid);

// ----- server -----------------------------------------------------------------------------------

// Makes the 64-digit token; fails (fatal) when the random source cannot be used.
SecretString make_token();
// Writes `token` to `<data_dir>/.cookie` through a new owner-only file beside it that replaces the
// old one, whatever the old one was (a link is replaced, its target untouched). When another
// program holds the old one open so that it cannot be replaced (Windows), it is cut and written in
// place instead. The system's text on failure, the temporary file removed.
Result<void, std::string> write_cookie(const std::filesystem::path& data_dir, const SecretString& token);
// Whether one of the headers named Authorization (any case) carries exactly "Bearer <token>";
// compares digests, never the texts.
bool token_matches(const std::vector<http::Header>& headers, const SecretString& token);
// The parameter texts of a request's "params" array: strings as their text, any other value as its
// compact JSON.
ParamList params_to_strings(const nlohmann::json& array);
// The reply body for one authorised request body: the envelope of the dispatcher's answer, or of
// the body's UTF-8 or JSON failure.
SecretBuffer answer(const SecretBuffer& body, const Dispatcher& dispatcher);
// The compact JSON text of `value`, keys sorted, invalid UTF-8 replaced.
SecretBuffer to_json_text(const nlohmann::json& value);
// Serves requests on `server` until the node's stop flag is seen (at most 250 ms later when idle).
void server_loop(http::Server& server, const std::shared_ptr<Node>& node, const SecretString& token);
// Listens on 127.0.0.1 at the node's RPC port, writes the token and starts the server thread.
Result<void, std::string> start_server(const std::shared_ptr<Node>& node);

// ----- client -----------------------------------------------------------------------------------

// Sends the command words to the node of `params` whose `.cookie` is in `data_dir`; its result or
// the failure text.
Reply call(const Params& params, const std::filesystem::path& data_dir, const std::vector<std::string>& words);
// The request the client sends for `words` with `token`.
SecretBuffer client_request(const SecretBuffer& token, const std::vector<std::string>& words);
// The reply's result or failure, from the whole raw reply as read.
Reply read_reply(std::string_view raw);
// The body of a chunked reply, as far as its chunks are well formed.
std::string dechunk(std::string_view body);

}  // namespace rpc
}  // namespace fenk
