/*
 * Turns the arguments of fenkd into a Config plus the command words, and supplies the usage text.
 * parse_options goes over the options twice: the first pass settles the network, the second lays
 * the other options over that network's ports and the default data folder. Numbers pass through
 * parse_number, and a bad option ends the parse with a message. The functions share no state
 * beyond the constant option table, and the chosen folder is only named here; Node::start creates
 * it.
 */
#include "src/node_options.h"

#include <array>
#include <utility>

#include "src/platform/environment.h"

namespace fenk::node {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kOptionLines{{
    {"-datadir=<dir>", "where to keep the block chain and wallet"},
    {"-addnode=<host>", "also connect to this peer"},
    {"-connect=<host>", "connect only to this peer"},
    {"-port=<n>", "listen on this port (default 9483)"},
    {"-rpcport=<n>", "local command port (default 9482)"},
    {"-nolisten", "do not accept incoming connections"},
    {"-gen", "mine"},
    {"-threads=<n>", "number of mining threads"},
    {"-solo", "mine even with no connections (to start a new network)"},
    {"-testnet, -regtest", "use a test network"},
}};

// Strips every leading dash, so "-port" and "--port" name the same option. The result points into
// the caller's text and must not outlive it.
std::string_view without_dashes(std::string_view text) {
  while (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return text;
}

}  // namespace

std::string usage_text() {
  std::string text =
      "Run a node:        fenkd [options]\n"
      "Send a command:    fenkd [options] <command> [arguments]      (try: fenkd help)\n"
      "\n"
      "Options";
  for (const auto& [option, meaning] : kOptionLines) {
    std::string line = "  " + std::string(option);
    // Pads each option to 23 columns so the meanings line up; an option text longer than 21
    // characters would be cut off here.
    line.resize(2 + 21, ' ');
    text += "\n" + line + std::string(meaning);
  }
  return text;
}

bool is_help_request(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    const std::string_view bare = without_dashes(argument);
    // "--help" is compared with its dashes on, so the plain word "help" stays a command to send.
    if (bare == "version" || bare == "?" || bare == "h" || argument == "--help") return true;
  }
  return false;
}

std::optional<uint64_t> parse_number(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never exceeds max or wraps. With max 65535, "65536"
    // arrives here as 6553 and digit 6: (65535 - 6) / 10 is 6552, so it is refused, while a last
    // digit 5 gives 6553 and passes.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::filesystem::path default_data_dir() {
  for (const char* name : {"APPDATA", "XDG_DATA_HOME"}) {
    if (auto value = platform::env_var(name); value && !value->empty()) return *value / "Fenk";
  }
  if (auto home = platform::env_var("HOME"); home && !home->empty()) return *home / ".local" / "share" / "Fenk";
  return "fenk-data";
}

Result<ParsedCommandLine, std::string> parse_options(const std::vector<std::string>& arguments) {
  size_t option_count = 0;
  // Options end at the first argument that is empty or has no leading dash; later arguments are
  // command words even when they start with a dash.
  while (option_count < arguments.size() && !arguments[option_count].empty() && arguments[option_count][0] == '-')
    ++option_count;

  ParsedCommandLine out;
  Config& config = out.config;
  config.params = Params::main();
  // The network must be known before the second pass, since assigning params replaces every field:
  // this way "-rpcport=5000 -testnet" keeps port 5000. When both test networks are named, the last
  // one wins.
  for (size_t i = 0; i < option_count; ++i) {
    const std::string_view bare = without_dashes(arguments[i]);
    if (bare == "testnet") config.params = Params::test();
    if (bare == "regtest") config.params = Params::regtest();
  }
  config.data_dir = default_data_dir();
  uint16_t listen_port = config.params.p2p_port;
  bool listening = true;

  for (size_t i = 0; i < option_count; ++i) {
    const std::string_view bare = without_dashes(arguments[i]);
    const size_t equals = bare.find('=');
    const std::string name(bare.substr(0, equals));
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : bare.substr(equals + 1);
    const auto number = [&]() -> Result<uint16_t, std::string> {
      const auto n = parse_number(value, UINT16_MAX);
      if (!n) return Err{"-" + name + " needs a number"};
      return static_cast<uint16_t>(*n);
    };
    if (name == "gen") {
      config.gen = true;
    } else if (name == "solo") {
      config.solo = true;
    } else if (name == "server" || name == "testnet" || name == "regtest") {
    } else if (name == "nolisten") {
      listening = false;
    } else if (name == "datadir") {
      // Going through u8string makes the path read the bytes as UTF-8 on every platform, not in
      // the Windows code page.
      config.data_dir = std::filesystem::path(std::u8string(value.begin(), value.end()));
    } else if (name == "port") {
      TOLV_TRY_ASSIGN(listen_port, number());
    } else if (name == "rpcport") {
      TOLV_TRY_ASSIGN(config.params.rpc_port, number());
    } else if (name == "threads") {
      TOLV_TRY_ASSIGN(const uint16_t threads, number());
      config.threads = threads;
    } else if (name == "addnode" || name == "connect") {
      config.peers.emplace_back(value);
      if (name == "connect") config.connect_only = true;
    } else {
      return Err{"Unknown option -" + name};
    }
  }
  // Added after the loop so that it also applies to -datadir: "-datadir=/x -regtest" gives
  // /x/regtest.
  if (config.params.name != "main") config.data_dir /= config.params.name;
  if (listening) config.listen = SocketAddress{IpAddress::v4(std::array<uint8_t, 4>{0, 0, 0, 0}), listen_port};
  out.words.assign(arguments.begin() + static_cast<std::ptrdiff_t>(option_count), arguments.end());
  return out;
}

}  // namespace fenk::node
