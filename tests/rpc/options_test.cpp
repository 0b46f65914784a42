// The command line: options, the help request, the usage text and the default data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "src/node_options.h"

namespace fenk {
namespace {

using Args = std::vector<std::string>;

// An exact compare, with no newline after the last line. The port numbers are plain text here, so
// a changed default must be changed in this string as well.
TEST(Options, UsageTextByteForByte) {
  const std::string want =
      "Run a node:        fenkd [options]\n"
      "Send a command:    fenkd [options] <command> [arguments]      (try: fenkd help)\n"
      "\n"
      "Options\n"
      "  -datadir=<dir>       where to keep the block chain and wallet\n"
      "  -addnode=<host>      also connect to this peer\n"
      "  -connect=<host>      connect only to this peer\n"
      "  -port=<n>            listen on this port (default 9483)\n"
      "  -rpcport=<n>         local command port (default 9482)\n"
      "  -nolisten            do not accept incoming connections\n"
      "  -gen                 mine\n"
      "  -threads=<n>         number of mining threads\n"
      "  -solo                mine even with no connections (to start a new network)\n"
      "  -testnet, -regtest   use a test network";
  EXPECT_EQ(node::usage_text(), want);
}

// The number of dashes matters for help but not for version: --help is a request, while -help goes
// on to the option parser, which rejects it, and a bare help is a command word. A request also
// counts after another word, as in getinfo h.
TEST(Options, HelpRequests) {
  const struct {
    Args args;
    bool help;
  } cases[] = {
      {{"h"}, true},          {{"-h"}, true},           {{"--?"}, true},         {{"version"}, true},
      {{"---version"}, true}, {{"--help"}, true},       {{"-help"}, false},      {{"help"}, false},
      {{"getinfo", "h"}, true}, {{"getinfo", "x"}, false}, {{"-hh"}, false},      {{"--help=1"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(node::is_help_request(c.args), c.help) << c.args.back();
}

// A number may have one leading plus, but no minus, blank or second plus, and a port ends at
// 65535. Messages name the option with one dash even if it was typed with two. The first bad
// option in order is the one reported, so -bogus hides the later -port=x.
TEST(Options, NumbersAndMessages) {
  const struct {
    Args args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"-port=+80"}, ""},
      {{"-port=65535"}, ""},
      {{"-port=65536"}, "-port needs a number"},
      {{"-port="}, "-port needs a number"},
      {{"-port"}, "-port needs a number"},
      {{"-port=-1"}, "-port needs a number"},
      {{"-port=++1"}, "-port needs a number"},
      {{"-port= 1"}, "-port needs a number"},
      {{"--threads=x"}, "-threads needs a number"},
      {{"-rpcport=99999"}, "-rpcport needs a number"},
      {{"-"}, "Unknown option -"},
      {{"-help"}, "Unknown option -help"},
      {{"-gen=0", "-bogus", "-port=x"}, "Unknown option -bogus"},
      {{"-server", "-solo", "-testnet=1"}, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = node::parse_options(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.args.front();
    } else {
      // Stops here if parsing succeeded, as there would be no error to read below.
      ASSERT_FALSE(parsed) << c.args.front();
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// The second argument is the largest value accepted, itself included. 18446744073709551616 is 2^64
// and would wrap to 0 in 64 bits, so the parser has to notice the overflow. Empty text, a lone
// plus and trailing letters give no value.
TEST(Options, NumberParserRanges) {
  EXPECT_EQ(node::parse_number("+5", 10), 5u);
  EXPECT_EQ(node::parse_number("4294967295", UINT32_MAX), 4294967295u);
  EXPECT_EQ(node::parse_number("4294967296", UINT32_MAX), std::nullopt);
  EXPECT_EQ(node::parse_number("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(node::parse_number("18446744073709551616", UINT64_MAX), std::nullopt);
  EXPECT_EQ(node::parse_number("5x", UINT64_MAX), std::nullopt);
  EXPECT_EQ(node::parse_number("", UINT64_MAX), std::nullopt);
  EXPECT_EQ(node::parse_number("+", UINT64_MAX), std::nullopt);
}

TEST(Options, NetworksFoldersAndSwitches) {
  {
    // Options end at the first word without a dash; the rest is the command.
    const auto p = node::parse_options({"-regtest", "getinfo"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->config.params.name, "regtest");
    EXPECT_EQ(p->config.params.rpc_port, 29482);
    EXPECT_EQ(p->words, Args{"getinfo"});
  }
  {
    // After the command word, -regtest is an argument of the command, so the main network stays
    // chosen.
    const auto p = node::parse_options({"getinfo", "-regtest"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->config.params.name, "main");
    EXPECT_EQ(p->config.params.rpc_port, 9482);
    EXPECT_EQ(p->words, (Args{"getinfo", "-regtest"}));
  }
  {
    // The later network option wins, and the network's name becomes a subfolder of the given
    // folder. -gen=0 still turns mining on, because the value after the equals sign does not
    // count.
    const auto p = node::parse_options({"-testnet", "--regtest", "-datadir=D", "-rpcport=7", "-gen=0", "-threads=+3"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->config.params.name, "regtest");
    EXPECT_EQ(p->config.data_dir, std::filesystem::path("D") / "regtest");
    EXPECT_EQ(p->config.params.rpc_port, 7);
    EXPECT_TRUE(p->config.gen);
    EXPECT_EQ(p->config.threads, 3u);
  }
  {
    // The plain -testnet at the end makes the choice; the next case shows that -testnet=1 alone is
    // accepted but leaves the main network.
    const auto p = node::parse_options({"-testnet=1", "-datadir=D", "-testnet"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->config.params.name, "test");
    EXPECT_EQ(p->config.data_dir, std::filesystem::path("D") / "test");
    // No -port was given, so this is the test network's own port.
    EXPECT_EQ(p->config.listen->port, 19483);
  }
  {
    const auto p = node::parse_options({"-testnet=1"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->config.params.name, "main");
  }
  {
    // -addnode and -connect fill one list in the order given, and -connect also sets connect_only.
    // An empty argument is a word, so it ends the options and is kept. -nolisten holds even with a
    // -port after it.
    const auto p = node::parse_options({"-nolisten", "-port=1234", "-addnode=a", "-connect=b", "-addnode=c", "", "x"});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->config.listen);
    EXPECT_EQ(p->config.peers, (Args{"a", "b", "c"}));
    EXPECT_TRUE(p->config.connect_only);
    EXPECT_EQ(p->words, (Args{"", "x"}));
  }
  {
    const auto p = node::parse_options({"-port=1234"});
    ASSERT_TRUE(p);
    // Guards the dereference below, since listen is empty when listening is off.
    ASSERT_TRUE(p->config.listen);
    EXPECT_EQ(p->config.listen->to_string(), "0.0.0.0:1234");
    EXPECT_FALSE(p->config.connect_only);
  }
  {
    // An empty folder does not fall back to the default one; joined with the network name it gives
    // the relative path regtest.
    const auto p = node::parse_options({"-datadir=", "-regtest"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->config.data_dir, std::filesystem::path("regtest"));
  }
}

#ifndef _WIN32
// Sets or unsets variables for one test, restoring them afterwards.
class Environment {
 public:
  // A null value unsets the variable. The old value is copied before the change, because the
  // pointer from getenv may not survive setenv.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Environment() {
    // Goes backwards so that, if one name was set twice, the value saved first is put back last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // No value means the variable was not set, which is kept apart from being set but empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The first variable that is set and not empty wins, in the order APPDATA, XDG_DATA_HOME, HOME;
// only HOME adds .local/share. With none of them the folder is the relative fenk-data.
TEST(Options, DefaultFolderFromTheEnvironment) {
  const struct {
    const char* appdata;
    const char* xdg;
    const char* home;
    std::filesystem::path want;
  } cases[] = {
      {"/A", "/X", "/H", "/A/Fenk"},
      {"", "/X", "/H", "/X/Fenk"},
      {nullptr, "/X", "/H", "/X/Fenk"},
      {nullptr, "", "/H", "/H/.local/share/Fenk"},
      {nullptr, nullptr, "/H", "/H/.local/share/Fenk"},
      {"", "", "", "fenk-data"},
      {nullptr, nullptr, nullptr, "fenk-data"},
  };
  for (const auto& c : cases) {
    // Made anew in each pass, so its destructor restores the variables before the next row.
    Environment env;
    env.set("APPDATA", c.appdata);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(node::default_data_dir(), c.want);
    // Without -datadir the parser must start from the same default and add the network's folder.
    const auto p = node::parse_options({"-testnet"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->config.data_dir, c.want / "test");
  }
}
#endif

}  // namespace
}  // namespace fenk
