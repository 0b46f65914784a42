// The command line: options into a Config, the words after them, and the default data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/params.h"
#include "src/platform/socket_address.h"
#include "src/result.h"

namespace fenk {

// What the options ask for.
struct Config {
  Params params;                        // the chosen network's; rpc_port replaced by -rpcport
  std::filesystem::path data_dir;       // test and regtest: a subfolder named after the network
  std::vector<std::string> peers;       // -addnode and -connect values, in order
  bool connect_only = false;            // a -connect was given
  std::optional<SocketAddress> listen;  // 0.0.0.0 and the peer port; none after -nolisten
  bool gen = false;
  bool solo = false;
  std::optional<uint32_t> threads;
};

struct ParsedCommandLine {
  Config config;
  std::vector<std::string> words;  // the command words, unchanged
};

namespace node {

// The lines of the usage text, joined by line feeds, with no line feed after the last.
std::string usage_text();

// Whether any argument asks for help or the version ("h", "?" or "version" after its leading
// dashes, or exactly "--help").
bool is_help_request(const std::vector<std::string>& arguments);

// Parses the arguments after the program name; the message of the first bad option on failure.
Result<ParsedCommandLine, std::string> parse_options(const std::vector<std::string>& arguments);

// The default data folder: APPDATA, else XDG_DATA_HOME, else HOME/.local/share (the first set and
// not empty), with "Fenk" added; "fenk-data" in the working folder when none is.
std::filesystem::path default_data_dir();

// The miner's thread count: `option` when given, else half the processors; at least 1 and at most
// the processor count (taken as 1 when 0).
uint32_t miner_thread_count(std::optional<uint32_t> option, unsigned processors);

// Reads a decimal number: digits after at most one '+', no more than `max`. Nothing otherwise.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max);

}  // namespace node
}  // namespace fenk
