// Node assembly and shutdown in process: the first commands on a fresh regtest folder, the
// shutdown's clean close, and the miner's thread count.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "src/node.h"
#include "src/node_options.h"
#include "src/platform/file.h"
#include "src/platform/socket.h"
#include "src/rpc.h"
#include "tests/common/temp_dir.h"
#include "tolv/src/db.h"

namespace fenk {
namespace {

// The options go through the real parser, so the tests run on a Config built the way a command
// line would build it. The resulting data_dir is not dir itself but a "regtest" folder below it,
// which the message expected in FolderThatCannotBeCreated shows.
Config regtest_config(const std::filesystem::path& dir) {
  auto parsed = node::parse_options({"-regtest", "-nolisten", "-datadir=" + platform::path_text(dir)});
  EXPECT_TRUE(parsed);
  return parsed->config;
}

// Without an option the count is half the processors but at least 1: 8 gives 4, and 1 gives 1. A
// given option is held between 1 and the processor count, so 100 on 8 gives 8 and 0 gives 1. A
// processor count of 0 is treated as 1, which is why option 5 with 0 processors still gives 1.
TEST(NodeStart, MinerThreadCount) {
  const struct {
    std::optional<uint32_t> option;
    unsigned processors;
    uint32_t want;
  } cases[] = {
      {std::nullopt, 1, 1}, {std::nullopt, 8, 4}, {100, 8, 8}, {0, 8, 1}, {3, 8, 3}, {std::nullopt, 0, 1}, {5, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(node::miner_thread_count(c.option, c.processors), c.want);
}

TEST(NodeStart, FirstCommandsThenACleanShutdown) {
  test_temp::TempDir dir;
  // Neither "deep" nor "er" exists yet, so the start has to create the missing parents as well as
  // the data folder.
  const Config config = regtest_config(dir.path() / "deep" / "er");
  {
    // The inner block ends the life of this test's references to the node before chain.db is
    // opened again below.
    auto started = Node::start(config);
    ASSERT_TRUE(started) << started.error();
    const std::shared_ptr<Node> node = *started;
    EXPECT_TRUE(std::filesystem::exists(config.data_dir / "chain.db"));
    EXPECT_TRUE(std::filesystem::exists(config.data_dir / "wallet.dat"));

    EXPECT_EQ(*rpc::dispatch(node, "getblockcount", {}), 0);
    const auto info = rpc::dispatch(node, "getinfo", {});
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["blocks"], 0);
    EXPECT_EQ((*info)["headers"], 0);
    EXPECT_EQ((*info)["issued"], "0.00");
    EXPECT_EQ((*info)["balance"], "0.00");
    EXPECT_EQ((*info)["pending"], "0.00");
    EXPECT_EQ((*info)["immature"], "0.00");
    EXPECT_EQ((*info)["network"], "regtest");
    EXPECT_EQ((*info)["version"], "0.5.9");
    EXPECT_EQ((*info)["error"], nullptr);
    EXPECT_EQ((*info)["mining"], "Off");
    EXPECT_EQ((*info)["difficulty"], 1.0);
    EXPECT_EQ((*info)["bestblockhash"], config.params.genesis_hash.to_hex());
    // Twelve members are checked by value above. The size covers the rest, so adding or dropping a
    // member of the reply fails here.
    EXPECT_EQ(info->size(), 16u);
    // The 11 characters run up to the first colon. With the names in alphabetical order, balance
    // comes ahead of bestblockhash and blocks.
    EXPECT_EQ(rpc::to_json_text(*info).view().substr(0, 11), R"({"balance":)");

    // Command names are matched with their case, and the refused name is repeated in the error
    // exactly as it was given, even when empty.
    EXPECT_EQ(rpc::dispatch(node, "GETINFO", {}).error(), "Unknown command 'GETINFO'. Try help.");
    EXPECT_EQ(rpc::dispatch(node, "", {}).error(), "Unknown command ''. Try help.");
    EXPECT_EQ(*rpc::dispatch(node, "help", {}), rpc::help_text());

    // A second node on the same folder stops at the chain and starts nothing.
    const auto second = Node::start(config);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Another copy of Fenk is already using this data folder.");

    // The stop command answers and raises the flag. The threads are ended by the separate
    // shutdown() call, so both steps are needed before the thread list must be empty.
    EXPECT_FALSE(node->stop);
    EXPECT_EQ(*rpc::dispatch(node, "stop", {}), "Fenk is stopping");
    EXPECT_TRUE(node->stop);
    EXPECT_TRUE(node->shutdown());
    EXPECT_TRUE(node->running_threads().empty());
    EXPECT_TRUE(node->shutdown());  // at most once effective
  }
  // The shutdown closed chain.db cleanly: opening it needs no repair.
  int repairs = 0;
  tolv::DatabaseOptions options;
  // The counter is captured by reference, so it has to outlive the options and the open. A
  // successful open with a count of 0 means that the repair path was not entered.
  options.repair_callback = [&repairs](tolv::RepairControl&) { ++repairs; };
  auto reopened = options.create(config.data_dir / "chain.db");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(repairs, 0);
}

TEST(NodeStart, CommandServerOnTheNode) {
  test_temp::TempDir dir;
  Config config = regtest_config(dir.path());
  {
    // Port 0 lets the system pick a free port. The listener lives only inside this block, because
    // the command server must be able to bind the same port afterwards.
    auto listener = platform::listen_tcp(*SocketAddress::parse("127.0.0.1:0"), 1);
    ASSERT_TRUE(listener);
    // The port has to be set before Node::start receives the config. The client calls below read
    // it from the same object, so both sides agree.
    config.params.rpc_port = listener->local_address()->port;
  }
  auto started = Node::start(config);
  ASSERT_TRUE(started) << started.error();
  const std::shared_ptr<Node> node = *started;
  ASSERT_TRUE(rpc::start_server(node));
  // The port is taken now: a second server fails with the address in its text.
  const auto again = rpc::start_server(node);
  ASSERT_FALSE(again);
  // Finding the text at position 0 with rfind is a prefix test. What follows the colon is left
  // open, as the reason for a failed bind differs between systems.
  EXPECT_EQ(again.error().rfind("Cannot open RPC port 127.0.0.1:" + std::to_string(config.params.rpc_port) + ": ", 0), 0u);

  // Unlike rpc::dispatch, this call is handed no node, only the parameters and the data folder, so
  // the answer has to come through the running server.
  EXPECT_EQ(*rpc::call(config.params, config.data_dir, {"getblockcount"}), 0);
  EXPECT_EQ(*rpc::call(config.params, config.data_dir, {"stop"}), "Fenk is stopping");
  EXPECT_TRUE(node->stop);
  EXPECT_TRUE(node->shutdown());
  EXPECT_TRUE(node->running_threads().empty());  // the server thread has left
  EXPECT_EQ(rpc::call(config.params, config.data_dir, {"getblockcount"}).error(), "Fenk does not seem to be running.");
}

TEST(NodeStart, FolderThatCannotBeCreated) {
  test_temp::TempDir dir;
  // A regular file stands where a parent folder would be needed, so creating "sub" below it fails
  // whatever rights the test runs with.
  const auto blocker = dir.path() / "file";
  { std::ofstream(blocker) << "x"; }
  const auto started = Node::start(regtest_config(blocker / "sub"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().rfind("Cannot create " + platform::path_text(blocker / "sub" / "regtest") + ": ", 0), 0u)
      << started.error();
}

}  // namespace
}  // namespace fenk
