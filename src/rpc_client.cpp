/*
 * Sends one command to the running node and turns the raw HTTP answer back into a JSON result or
 * an error text. The call reads the token from the cookie, builds the whole request, sends it, and
 * then reads until the node closes the connection, because no reply length is looked at. Only then
 * are the complete bytes taken apart: head split from body, chunking undone when the head
 * announces it, and the envelope unpacked.
 */
#include <array>
#include <cctype>

#include "src/lib/json_value.h"
#include "src/lib/utf8.h"
#include "src/platform/file.h"
#include "src/platform/socket.h"
#include "src/platform/socket_poll.h"
#include "src/rpc.h"

namespace fenk::rpc {
namespace {

constexpr std::string_view kNotRunning = "Fenk does not seem to be running.";
// The cookie is 64 bytes; anything much longer is not ours.
constexpr size_t kCookieLimit = 4096;

// A cookie that is missing, unreadable or not UTF-8 gives the same message as a failed connection.
// The buffer is sized to the limit first and then cut to the bytes read, so a 64-byte cookie
// leaves a 64-byte token.
Result<SecretBuffer, std::string> read_cookie(const std::filesystem::path& data_dir) {
  auto file = platform::open_read(data_dir / ".cookie");
  if (!file) return Err{std::string(kNotRunning)};
  SecretBuffer token;
  token.resize(kCookieLimit);
  auto got = file->read_all(token.span());
  if (!got) return Err{std::string(kNotRunning)};
  token.resize(*got);
  if (!utf8::is_valid(token.view())) return Err{std::string(kNotRunning)};
  return token;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// An unsigned hex number with an optional '+'; nothing when empty, another character or too large.
std::optional<uint64_t> parse_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // The range test comes before the shift: a value above UINT64_MAX / 16 would lose its top four
    // bits. For "1a" the value goes from 1 to 1 * 16 + 10 = 26.
    if (digit < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  return value;
}

// Reads until the far end closes; a reset after the reply counts as its end too.
Result<SecretBuffer, std::string> read_all(platform::Socket& socket) {
  SecretBuffer raw;
  std::array<uint8_t, 16 * 1024> buffer;
  for (;;) {
    std::array<platform::PollEntry, 1> entry{{{socket.native_handle(), true, false}}};
    auto ready = platform::poll(entry, 60'000);
    if (!ready) return Err{ready.error().to_string()};
    // Nothing came within 60 seconds. Waiting starts over, so a slow command is not given up while
    // the connection stays open.
    if (*ready == 0) continue;
    auto got = platform::try_receive(socket, buffer);
    if (!got) {
      if (got.error().reset) break;
      return Err{got.error().to_string()};
    }
    // No value means there was nothing to read after all, so poll again; zero bytes, tested next,
    // means the far end has closed.
    if (!got->has_value()) continue;
    if (**got == 0) break;
    raw.append(std::span<const uint8_t>(buffer.data(), **got));
  }
  secure_wipe(buffer.data(), buffer.size());
  return raw;
}

}  // namespace

// Stops at a line that is no hex size, at size 0 or at a chunk cut short, and returns what was
// gathered before it. From "5\r\nhello\r\n0\r\n\r\n" it copies five bytes, skips the line end
// behind them, meets size 0 and returns "hello".
std::string dechunk(std::string_view body) {
  std::string out;
  std::string_view rest = body;
  for (;;) {
    const size_t line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) break;
    const auto size = parse_hex(trim(rest.substr(0, line_end)));
    if (!size || *size == 0) break;
    rest.remove_prefix(line_end + 2);
    if (rest.size() < *size) break;
    out.append(rest.substr(0, static_cast<size_t>(*size)));
    rest.remove_prefix(static_cast<size_t>(*size));
    rest.remove_prefix(std::min<size_t>(rest.size(), 2));
  }
  return out;
}

// Words after the first go out as JSON strings, so getblockhash 5 carries ["5"] and the command
// parses the number itself. "Connection: close" has to stay, since read_all waits for the node to
// close.
SecretBuffer client_request(const SecretBuffer& token, const std::vector<std::string>& words) {
  nlohmann::json request = nlohmann::json::object();
  request["method"] = words.empty() ? std::string() : words[0];
  nlohmann::json params = nlohmann::json::array();
  for (size_t i = 1; i < words.size(); ++i) params.push_back(words[i]);
  request["params"] = std::move(params);
  const SecretBuffer body = to_json_text(request);
  SecretBuffer out;
  out.append("POST / HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer ");
  out.append(token.span());
  out.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  out.append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(body.span());
  return out;
}

// The status line is not looked at: a refusal with the body {"error":"unauthorized"} becomes the
// failure text "unauthorized" by the same path as a failed command.
Reply read_reply(std::string_view raw) {
  if (!utf8::is_valid(raw)) return Err{std::string("stream did not contain valid UTF-8")};
  const size_t split = raw.find("\r\n\r\n");
  if (split == std::string_view::npos) return Err{std::string("bad reply from Fenk")};
  const std::string_view head = raw.substr(0, split);
  std::string body(raw.substr(split + 4));
  if (lower_ascii(head).find("transfer-encoding: chunked") != std::string::npos) body = dechunk(body);
  auto parsed = json::parse_value(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), json::RepeatedKeys::KeepLast);
  secure_wipe(body.data(), body.size());
  if (!parsed) return Err{parsed.error().to_string()};
  const nlohmann::json& value = *parsed;
  if (!value.is_object()) return nlohmann::json(nullptr);
  // A non-null error wins over any result; one that is not a string is returned as its compact
  // JSON.
  if (const auto error = value.find("error"); error != value.end() && !error->is_null()) {
    if (error->is_string()) return Err{error->get<std::string>()};
    return Err{std::string(to_json_text(*error).view())};
  }
  const auto result = value.find("result");
  return result == value.end() ? nlohmann::json(nullptr) : *result;
}

Reply call(const Params& params, const std::filesystem::path& data_dir, const std::vector<std::string>& words) {
  TOLV_TRY_ASSIGN(const SecretBuffer token, read_cookie(data_dir));
  const SecretBuffer request = client_request(token, words);
  const SocketAddress address{IpAddress::v4(std::array<uint8_t, 4>{127, 0, 0, 1}), params.rpc_port};
  // No time-out of our own: the longest a connect can take is the system's.
  auto socket = platform::connect_tcp(address, UINT32_MAX);
  if (!socket) return Err{std::string(kNotRunning)};
  if (auto sent = socket->send_all(request.span()); !sent) return Err{sent.error().to_string()};
  // Done only after the request is sent; the poll and try_receive loop in read_all needs a socket
  // that does not block.
  if (auto nb = platform::set_non_blocking(*socket); !nb) return Err{nb.error().to_string()};
  TOLV_TRY_ASSIGN(const SecretBuffer raw, read_all(*socket));
  return read_reply(raw.view());
}

}  // namespace fenk::rpc
