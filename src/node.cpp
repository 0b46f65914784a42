#include "src/node.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace fenk {
namespace {

std::shared_ptr<const platform::Clock> clock_or_system(std::shared_ptr<const platform::Clock> clock) {
  if (clock) return clock;
  // The system clock lives as long as the process: share it without owning it.
  return std::shared_ptr<const platform::Clock>(&platform::system_clock(), [](const platform::Clock*) {});
}

}  // namespace

Node::Node(NodeParts parts)
    : params(std::move(parts.params)),
      data_dir(std::move(parts.data_dir)),
      clock(clock_or_system(std::move(parts.clock))),
      miner(parts.miner_threads, parts.generate, parts.solo),
      network(std::move(parts.manual_peers), parts.connect_only),
      chain(std::move(parts.chain)),
      wallet(std::move(parts.wallet)) {}

Node::~Node() = default;

void Node::spawn(std::string_view name, std::function<void()> body, ThreadKind kind) {
  const bool counted = kind == ThreadKind::LongLived;
  const std::string own_name(name);
  if (counted) {
    std::lock_guard lock(threads_mutex_);
    running_.push_back(own_name);
  }
  auto self = shared_from_this();
  try {
    std::thread([self, body = std::move(body), counted, own_name] {
      body();
      if (counted) {
        std::lock_guard lock(self->threads_mutex_);
        auto& names = self->running_;
        names.erase(std::find(names.begin(), names.end(), own_name));
        self->threads_done_.notify_all();
      }
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

bool Node::wait_threads(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(threads_mutex_);
  return threads_done_.wait_until(lock, deadline, [&] { return running_.empty(); });
}

std::vector<std::string> Node::running_threads() {
  std::lock_guard lock(threads_mutex_);
  return running_;
}

Balances Node::wallet_balances() {
  uint32_t tip = 0;
  {
    auto c = chain.lock();
    tip = static_cast<uint32_t>(c->active().size() - 1);
  }
  auto w = wallet.lock();
  return w.get() == nullptr ? Balances{} : w->balances(tip);
}

std::optional<std::string> Node::last_error() {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

void Node::set_last_error(std::string text) {
  std::lock_guard lock(last_error_mutex_);
  last_error_ = std::move(text);
}

namespace net {
void save_peers(Node& node) { save_peers(node.network, node.data_dir); }
}  // namespace net

}  // namespace fenk
