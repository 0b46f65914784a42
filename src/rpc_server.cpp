/*
 * Serves the command channel on the node's side. At start it opens the port, makes a fresh token,
 * writes it to the cookie file and spawns a thread that runs the loop. The HTTP server applies the
 * token check through a callback; each request the loop receives is parsed, dispatched, wrapped in
 * an envelope and sent back before the next is fetched. Texts that may hold secrets are kept in
 * wiping buffers or wiped after use.
 */
#include <sodium.h>

#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "src/crypto.h"
#include "src/lib/http_server.h"
#include "src/lib/json_value.h"
#include "src/lib/utf8.h"
#include "src/node.h"
#include "src/platform/file.h"
#include "src/platform/random.h"
#include "src/rpc.h"

namespace fenk::rpc {
namespace {

// Used both as the longest wait for a request and as the pause after a failed wait, so it bounds
// how late an idle loop notices the stop flag.
constexpr uint32_t kWaitMs = 250;
// Connections that wait beyond the ones served; the kernel holds them.
constexpr int kBacklog = 128;
constexpr std::string_view kCookieName = ".cookie";

// Replies and requests may carry a passphrase or the recovery phrase: their texts are wiped before
// the JSON values release them.
void wipe_strings(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    secure_wipe(text.data(), text.capacity());
  } else if (value.is_structured()) {
    // Walks arrays and the values of objects alike, so strings at any depth are reached; numbers,
    // booleans and null are left as they are.
    for (auto& item : value) wipe_strings(item);
  }
}

// Takes the reply by value so that a result can be moved into the object. The strings are wiped
// only after the text has been made from them.
SecretBuffer envelope(Reply reply) {
  nlohmann::json object = nlohmann::json::object();
  if (reply) {
    object["error"] = nullptr;
    object["result"] = std::move(*reply);
  } else {
    object["error"] = reply.error();
    object["result"] = nullptr;
  }
  SecretBuffer text = to_json_text(object);
  wipe_strings(object);
  return text;
}

// Lenient about shape: a body that is not an object, or has no string "method", is dispatched with
// an empty name and so answered as an unknown command. A "params" that is no array counts as an
// empty list.
Reply parse_request(const SecretBuffer& body, const Dispatcher& dispatcher) {
  if (!utf8::is_valid(body.view())) return Err{std::string("stream did not contain valid UTF-8")};
  auto parsed = json::parse_value(body.span(), json::RepeatedKeys::KeepLast);
  if (!parsed) return Err{parsed.error().to_string()};
  nlohmann::json& value = *parsed;
  std::string method;
  ParamList params;
  if (value.is_object()) {
    if (const auto m = value.find("method"); m != value.end() && m->is_string()) method = m->get<std::string>();
    if (const auto p = value.find("params"); p != value.end() && p->is_array()) params = params_to_strings(*p);
  }
  // Method and parameters have been copied out by now, so the parsed body can be wiped before the
  // command runs.
  wipe_strings(value);
  return dispatcher(method, params);
}

Hash256 digest_of(std::string_view text) {
  return crypto::sha256d(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

// Each byte gives two digits, high half first: 0xa7 becomes "a7", and 32 bytes become 64 digits.
SecretString make_token() {
  SecretArray<32> bytes;
  if (!platform::random_bytes(bytes.span())) fatal("the system's random source failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  SecretBuffer hex(64);
  for (const uint8_t b : bytes.span()) {
    hex.push_back(static_cast<uint8_t>(kDigits[b >> 4]));
    hex.push_back(static_cast<uint8_t>(kDigits[b & 15]));
  }
  return SecretString(hex.view());
}

namespace {

platform::FileResult<void> write_token(platform::File& file, const SecretString& token) {
  const std::string_view text = token.view();
  TOLV_TRY(file.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  // Synced before closing, so in replace_cookie the content is on disk before the file takes over
  // the cookie's name.
  TOLV_TRY(file.sync());
  return file.close();
}

// The token through a new file moved over `target`.
platform::FileResult<void> replace_cookie(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                          const SecretString& token) {
  TOLV_TRY_ASSIGN(auto file, platform::create_new_private(temporary));
  TOLV_TRY(write_token(file, token));
  TOLV_TRY(platform::replace_file(temporary, target));
  // An empty data folder makes the target just ".cookie", whose parent path is empty; "." then
  // names the folder to sync.
  const auto folder = target.parent_path();
  return platform::sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
}

// The token written into the existing file, cut first.
platform::FileResult<void> rewrite_cookie(const std::filesystem::path& target, const SecretString& token) {
  TOLV_TRY_ASSIGN(auto file, platform::create_private(target));
  // Without the cut, an old file longer than the token would keep its tail behind the new text.
  TOLV_TRY(file.cut(0));
  return write_token(file, token);
}

}  // namespace

// The temporary name carries 8 random bytes as 16 hex digits, so a file left by an earlier run
// does not stand in the way of creating a new one.
Result<void, std::string> write_cookie(const std::filesystem::path& data_dir, const SecretString& token) {
  SecretArray<8> suffix;
  if (!platform::random_bytes(suffix.span())) fatal("the system's random source failed");
  std::string name = ".cookie-";
  for (const uint8_t b : suffix.span()) {
    static constexpr char kDigits[] = "0123456789abcdef";
    name += kDigits[b >> 4];
    name += kDigits[b & 15];
  }
  name += ".tmp";
  const auto temporary = data_dir / name;
  const auto target = data_dir / kCookieName;
  auto written = replace_cookie(temporary, target, token);
  // The result is ignored, as the first failure is the one to report. If only the folder sync
  // failed, the file has been moved already and nothing is left to remove.
  if (!written) (void)platform::remove_file(temporary);
  // Another program reading .cookie without delete sharing (Windows) keeps it from being replaced
  // for as long as it likes; the node must start all the same, and the file can still be written.
  if (!written && written.error().in_use) written = rewrite_cookie(target, token);
  if (!written) return Err{written.error().text};
  return {};
}

// Both sides are hashed to the same size first, so the constant-time comparison works for a header
// value of any length. The scheme and its single space must match exactly, and one matching header
// among several is enough.
bool token_matches(const std::vector<http::Header>& headers, const SecretString& token) {
  SecretString expected("Bearer ");
  SecretBuffer joined;
  joined.append(expected.view());
  joined.append(token.view());
  const Hash256 want = digest_of(joined.view());
  for (const http::Header& h : headers) {
    if (h.name.size() != 13 || !http::equal_ignoring_case(h.name, "Authorization")) continue;
    const Hash256 got = digest_of(h.value.view());
    if (sodium_memcmp(got.data(), want.data(), Hash256::kSize) == 0) return true;
  }
  return false;
}

// The array [5, "5", true, null] gives "5", "5", "true" and "null", so a command cannot tell a
// number from its text.
ParamList params_to_strings(const nlohmann::json& array) {
  ParamList out;
  for (const auto& element : array) {
    if (element.is_string()) {
      out.emplace_back(element.get_ref<const std::string&>());
    } else {
      out.emplace_back(to_json_text(element).view());
    }
  }
  return out;
}

SecretBuffer to_json_text(const nlohmann::json& value) {
  // The replace handler matters: by default dump throws on invalid UTF-8, which would end the
  // request without a reply.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  SecretBuffer out(text.size());
  out.append(text);
  secure_wipe(text.data(), text.size());
  return out;
}

SecretBuffer answer(const SecretBuffer& body, const Dispatcher& dispatcher) {
  return envelope(parse_request(body, dispatcher));
}

// Runs one command at a time on this thread, so a long one delays the requests behind it. The stop
// flag is read only between requests.
void server_loop(http::Server& server, const std::shared_ptr<Node>& node, const SecretString& token) {
  (void)token;  // checked by the server's authorisation, which holds its own copy
  const Dispatcher dispatcher = [&node](std::string_view method, const ParamList& params) {
    return dispatch(node, method, params);
  };
  while (!node->stop) {
    auto next = server.wait_request(kWaitMs);
    if (!next) {
      // Dropped; a wait that fails at once must not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
      continue;
    }
    if (!next->has_value()) continue;
    const http::Request& request = **next;
    const SecretBuffer reply = answer(request.body, dispatcher);
    // Command failures are sent with status 200 as well; the envelope's "error" field is what
    // carries them.
    server.reply(request.connection, 200, "OK", reply.span());
  }
}

Result<void, std::string> start_server(const std::shared_ptr<Node>& node) {
  const SocketAddress address{IpAddress::v4(std::array<uint8_t, 4>{127, 0, 0, 1}), node->params.rpc_port};
  // The port is opened before the cookie is written, so a start that fails because another node
  // holds the port leaves that node's cookie as it was.
  auto listener = platform::listen_tcp(address, kBacklog);
  if (!listener)
    return Err{"Cannot open RPC port " + address.to_string() + ": " + listener.error().to_string()};
  const SecretString token = make_token();
  TOLV_TRY(write_cookie(node->data_dir, token));
  auto server = std::make_shared<http::Server>(
      std::move(*listener), *node->clock,
      [token](const std::vector<http::Header>& headers) { return token_matches(headers, token); },
      http::Refusal{401, "Unauthorized", "application/json", R"({"error":"unauthorized"})"});
  // The thread's body keeps the node alive; the node does not hold the body, so no cycle.
  node->spawn("rpc", [server, node, token] { server_loop(*server, node, token); });
  return {};
}

}  // namespace fenk::rpc
