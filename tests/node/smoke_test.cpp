// The real fenkd program: help and usage, the client without a node, a regtest node's banner and
// .cookie, the client's getinfo, stop, Ctrl-C, and a restart's new token.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "src/node_options.h"
#include "src/platform/file.h"
#include "src/platform/socket.h"
#include "src/rpc.h"
#include "tests/common/temp_dir.h"
#include "tests/common/launcher.h"
#include "tests/common/windows_files.h"

namespace fenk {
namespace {

// FENK_BINARY_DIR is a string set at build time, so the tests run the program from that folder and
// not one found on the search path.
std::filesystem::path program() {
#ifdef _WIN32
  return std::filesystem::path(FENK_BINARY_DIR) / "fenkd.exe";
#else
  return std::filesystem::path(FENK_BINARY_DIR) / "fenkd";
#endif
}

// A zero port is recorded as a failure but still returned, since EXPECT does not leave the
// function.
uint16_t free_port() {
  const uint16_t port = test_launch::free_port();
  EXPECT_NE(port, 0);
  return port;
}

// An empty text passes too, so callers also check the length of 64.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A regtest node running as a child process, with its output caught in files in the given folder.
// It also builds the argument list for client calls, so that node and client agree on port and
// data folder.
class RunningNode {
 public:
  RunningNode(const std::filesystem::path& dir, uint16_t port) : dir_(dir), port_(port) {
    // Started in the body, not in the initialiser list: args() reads dir_ and port_, which are
    // declared after process_ and would not be set yet.
    started_ = process_.start(program(), args({}), dir / "node.out", dir / "node.err");
  }

  // The common options come first and the command words last. With no words the program runs as
  // the node, with words such as getinfo it acts as the client.
  std::vector<std::string> args(std::vector<std::string> words) const {
    std::vector<std::string> all{"-regtest", "-nolisten", "-rpcport=" + std::to_string(port_),
                                 "-datadir=" + platform::path_text(dir_)};
    all.insert(all.end(), words.begin(), words.end());
    return all;
  }

  // Waits (bounded) until the banner's two lines are out.
  std::string banner() {
    // At most 600 rounds of 100 ms, about a minute. The zero wait merely polls the process, so a
    // node that exits early does not use up the whole time.
    for (int i = 0; i < 600; ++i) {
      const std::string out = test_launch::read_file(dir_ / "node.out");
      if (std::count(out.begin(), out.end(), '\n') >= 2 || process_.wait_for(std::chrono::milliseconds(0))) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Time is up: whatever was written is returned, and the caller's comparison shows what is
    // lacking.
    return test_launch::read_file(dir_ / "node.out");
  }

  // Kept for the test to assert on, because a constructor cannot use ASSERT macros.
  bool started_ = false;
  test_launch::Process process_;

 private:
  // The folder given as -datadir. The node's own files, .cookie among them, go into its regtest
  // subfolder.
  std::filesystem::path dir_;
  uint16_t port_;
};

TEST(Smoke, HelpUsageAndNoNode) {
  test_temp::TempDir dir;
  // The word h gives the usage text and status 0 even behind a valid command, and no node is
  // needed for it.
  const auto usage = test_launch::run(program(), {"getinfo", "h"}, dir.path());
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out, "fenkd 0.5.9\n\n" + node::usage_text() + "\n");
  const auto help = test_launch::run(program(), {"-regtest", "help", "ignored"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, rpc::help_text() + "\n");
  const auto bad = test_launch::run(program(), {"-help"}, dir.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Unknown option -help\n\n" + node::usage_text() + "\n");
  // Nothing is expected to listen on a port just found free, so the client has to report the
  // missing node by itself.
  const auto none = test_launch::run(
      program(), {"-regtest", "-rpcport=" + std::to_string(free_port()), "-datadir=" + platform::path_text(dir.path()), "getinfo"},
      dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Fenk does not seem to be running.\n");
}

TEST(Smoke, NodeRunsAnswersAndStops) {
  test_temp::TempDir dir;
  const auto data = dir.path() / "regtest";
#ifndef _WIN32
  // A link where .cookie goes is replaced, and what it pointed to is left alone.
  std::filesystem::create_directories(data);
  { std::ofstream(dir.path() / "victim") << "keep"; }
  std::filesystem::create_symlink(dir.path() / "victim", data / ".cookie");
#endif
  // Declared outside the two blocks so that it outlives the first node and can be compared with
  // the second one's token.
  std::string first_token;
  {
    RunningNode node(dir.path(), free_port());
    ASSERT_TRUE(node.started_);
    // Waiting for the banner comes first: the token is read right after it, so .cookie must be in
    // place by the time the banner is out.
    EXPECT_EQ(node.banner(), "fenkd 0.5.9 running on the regtest network\ndata folder: " + platform::path_text(data) + "\n");
    first_token = test_launch::read_file(data / ".cookie");
    EXPECT_EQ(first_token.size(), 64u);
    EXPECT_TRUE(is_lower_hex(first_token));
#ifndef _WIN32
    EXPECT_FALSE(std::filesystem::is_symlink(data / ".cookie"));
    EXPECT_EQ(test_launch::read_file(dir.path() / "victim"), "keep");
    // Masking with perms::all leaves the nine read, write and execute bits plus none of the
    // special ones; they must equal 0600, so group and others have no access.
    EXPECT_EQ(std::filesystem::status(data / ".cookie").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    const auto info = test_launch::run(program(), node.args({"getinfo"}), dir.path());
    EXPECT_EQ(info.status, 0) << info.err;
    // The line breaks, indent and comma are part of the search, which pins the layout of the line
    // as well as its value.
    EXPECT_NE(info.out.find("\n  \"network\": \"regtest\",\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\n  \"blocks\": 0,\n"), std::string::npos) << info.out;
    const auto count = test_launch::run(program(), node.args({"getblockcount"}), dir.path());
    EXPECT_EQ(count.out, "0\n");
    const auto unknown = test_launch::run(program(), node.args({"nosuch"}), dir.path());
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Unknown command 'nosuch'. Try help.\n");
    const auto stop = test_launch::run(program(), node.args({"stop"}), dir.path());
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, "Fenk is stopping\n");
    // The client gets its answer to stop before the node has ended, so the exit is awaited
    // separately. Reading node.err after it catches messages from the shutdown too.
    EXPECT_EQ(node.process_.wait_for(std::chrono::seconds(10)), 0);
    EXPECT_EQ(test_launch::read_file(dir.path() / "node.err"), "");
  }
  {
    RunningNode node(dir.path(), free_port());
    ASSERT_TRUE(node.started_);
    // The full banner was compared above; here the call mainly makes sure the new token is written
    // before it is read.
    EXPECT_EQ(node.banner().substr(0, 5), "fenkd");
    const std::string second_token = test_launch::read_file(data / ".cookie");
    EXPECT_EQ(second_token.size(), 64u);
    EXPECT_NE(second_token, first_token);
#ifndef _WIN32
    // An interrupt must end the node as cleanly as the stop command does, with status 0.
    node.process_.interrupt();
    EXPECT_EQ(node.process_.wait_for(std::chrono::seconds(10)), 0);
#else
    EXPECT_EQ(test_launch::run(program(), node.args({"stop"}), dir.path()).status, 0);
    EXPECT_EQ(node.process_.wait_for(std::chrono::seconds(10)), 0);
#endif
  }
}

#ifdef _WIN32
// An editor or a script reading .cookie (without delete sharing) when the node starts: the node
// starts all the same, the reader's file holds the new token, and a client gets in with it.
TEST(Smoke, OnWindowsTheNodeStartsWhileAnotherProgramReadsTheCookie) {
  test_temp::TempDir dir;
  const auto data = dir.path() / "regtest";
  std::filesystem::create_directories(data);
  // A cookie has to exist before the node starts, or the reader would have nothing to hold open.
  ASSERT_TRUE(rpc::write_cookie(data, rpc::make_token()));
  const std::string old_token = test_launch::read_file(data / ".cookie");
  test_windows::HeldFile reader(data / ".cookie");
  ASSERT_TRUE(reader.is_open());
  RunningNode node(dir.path(), free_port());
  ASSERT_TRUE(node.started_);
  EXPECT_EQ(node.banner().substr(0, 5), "fenkd") << test_launch::read_file(dir.path() / "node.err");
  // Read through the handle opened before the start. Seeing the new token there shows that the
  // existing file was rewritten, not swapped for another one.
  const std::string token = reader.read_all();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(is_lower_hex(token));
  EXPECT_NE(token, old_token);
  EXPECT_EQ(test_launch::run(program(), node.args({"getblockcount"}), dir.path()).out, "0\n");
  EXPECT_EQ(test_launch::run(program(), node.args({"stop"}), dir.path()).status, 0);
  EXPECT_EQ(node.process_.wait_for(std::chrono::seconds(10)), 0);
}
#endif

TEST(Smoke, RpcPortTaken) {
  test_temp::TempDir dir;
  // Port 0 lets the system pick, and the listener lives until the test ends, so the port stays
  // taken while the program runs.
  auto taken = platform::listen_tcp(*SocketAddress::parse("127.0.0.1:0"), 1);
  ASSERT_TRUE(taken);
  const uint16_t port = taken->local_address()->port;
  const auto run = test_launch::run(
      program(), {"-regtest", "-nolisten", "-rpcport=" + std::to_string(port), "-datadir=" + platform::path_text(dir.path())},
      dir.path());
  EXPECT_EQ(run.status, 1);
  // rfind with position 0 tests for a prefix. The rest of the line is the system's own text and
  // varies.
  EXPECT_EQ(run.err.rfind("Cannot open RPC port 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << run.err;
  // The port is opened before the token is written, so a failed start leaves no .cookie behind,
  // and no banner either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "regtest" / ".cookie"));
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace fenk
