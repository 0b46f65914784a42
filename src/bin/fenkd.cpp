// Entry point of fenkd: a node when started with options only, its command-line client when
// command words follow the options.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/lib/utf8.h"
#include "src/node.h"
#include "src/node_options.h"
#include "src/params.h"
#include "src/platform/console.h"
#include "src/platform/environment.h"
#include "src/platform/file.h"
#include "src/rpc.h"

namespace fenk::program {
namespace {

void write_out(const std::string& text) { platform::write_text(platform::Stream::Output, text); }

void write_err(const std::string& text) { platform::write_text(platform::Stream::Error, text); }

// Ends the process without static destruction: threads that never end may still hold the node.
[[noreturn]] void leave(int status) {
  std::_Exit(status);
}

int run_client(const Config& config, const std::vector<std::string>& words) {
  platform::unblock_interrupts();
  if (words[0] == "help") {
    write_out(rpc::help_text() + "\n");
    return 0;
  }
  const rpc::Reply reply = rpc::call(config.params, config.data_dir, words);
  if (!reply) {
    write_err(utf8::replace_invalid(reply.error()) + "\n");
    return 1;
  }
  if (reply->is_string()) {
    write_out(utf8::replace_invalid(reply->get_ref<const std::string&>()) + "\n");
  } else {
    write_out(reply->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  return 0;
}

// The console interrupt watcher: every interrupt sets the stop flag.
void ctrl_c_thread(const std::shared_ptr<Node>& node) {
  for (;;) {
    if (!platform::wait_interrupt()) fatal("waiting for a console interrupt failed");
    node->stop = true;
  }
}

[[noreturn]] void run_node(const Config& config, bool interrupts_held, const std::string& interrupt_error) {
  auto started = Node::start(config);
  if (!started) {
    write_err(started.error() + "\n");
    leave(1);
  }
  const std::shared_ptr<Node> node = std::move(*started);
  if (auto served = rpc::start_server(node); !served) {
    write_err(served.error() + "\n");
    node->shutdown();
    leave(1);
  }
  write_out("fenkd " + std::string(params::kProgramVersion) + " running on the " + node->params.name + " network\n");
  write_out("data folder: " + platform::path_text(config.data_dir) + "\n");
  if (!interrupts_held) {
    write_err("Ctrl-C error: " + interrupt_error + "\n");
    node->shutdown();
    leave(1);
  }
  // Never ends, so it is not counted among the threads the shutdown waits for.
  node->spawn("ctrl-c", [node] { ctrl_c_thread(node); }, ThreadKind::ShortLived);
  while (!node->stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool clean = node->shutdown();
  platform::interrupts_done();
  leave(clean ? 0 : 1);
}

int run(int argc, char** argv) {
  // Before any thread exists, so every thread inherits it and none is ever interrupted.
  std::string interrupt_error;
  const bool interrupts_held = platform::block_interrupts(interrupt_error);
  platform::binary_output();
  const std::vector<std::string> arguments = platform::program_arguments(argc, argv);
  if (node::is_help_request(arguments)) {
    write_out("fenkd " + std::string(params::kProgramVersion) + "\n\n" + node::usage_text() + "\n");
    return 0;
  }
  auto parsed = node::parse_options(arguments);
  if (!parsed) {
    write_err(parsed.error() + "\n\n" + node::usage_text() + "\n");
    return 1;
  }
  if (!parsed->words.empty()) return run_client(parsed->config, parsed->words);
  run_node(parsed->config, interrupts_held, interrupt_error);
}

}  // namespace
}  // namespace fenk::program

int main(int argc, char** argv) { return fenk::program::run(argc, argv); }
