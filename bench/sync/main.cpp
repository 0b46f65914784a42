// Sync speed: a fresh fenkd process B started with -connect=A, A a fenkd process holding a regtest
// chain, timed from B's start until B's tip is A's (and until B's best header is A's tip: the header
// phase); against the anchor, a node of this program's own (Node::start, the same options, no peers)
// fed the same blocks in height order through Node::accept_headers (batches of 2000, as "headers"
// messages carry them) and Node::submit_block. Every node runs in a process of its own: A and B are
// fenkd, the anchor is this program started again with --child anchor. Only 127.0.0.1, on free ports.
//
//   bench_sync [--repeat N] [--fixture coinbase|payments] [--cache DIR] [--program FENKD]
//
// --program runs another fenkd as A and B (to compare two builds); the fixtures are always made by
// the one built beside this program.
// Fixtures, made once and kept in the cache folder (default: sync-fixtures beside the program):
// "coinbase", 10,000 coinbase-only blocks; "payments", 3,000 blocks, then 50 of 5 signed payments each.
// Each is the data folder of the fenkd that generated it, plus blocks.bin (the blocks in height order).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/spread.h"
#include "src/chain.h"
#include "src/node.h"
#include "src/node_options.h"
#include "src/params.h"
#include "src/platform/file.h"
#include "src/platform/process.h"
#include "src/rpc.h"
#include "tests/common/launcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeadersPerMessage = 2000;
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kSyncLimit = std::chrono::seconds(900);
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr int kPortAttempts = 5;

struct Fixture {
  std::string name;
  uint32_t plain_blocks;    // coinbase-only blocks first
  uint32_t payment_blocks;  // then blocks of kPaymentsPerBlock payments each
};
constexpr uint32_t kPaymentsPerBlock = 5;
const Fixture kFixtures[] = {{"coinbase", 10'000, 0}, {"payments", 3'000, 50}};

// The fenkd that runs A and B.
fs::path g_program = FENK_PROGRAM;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string read_text(const fs::path& path) { return test_launch::read_file(path); }

// ----- fenkd processes ----------------------------------------------------------------------------

// The fenkd processes running now, killed when the benchmark stops on a failure (bench::fail exits
// without unwinding, so no FenkdNode is destroyed then).
std::vector<test_launch::Process*>& live_processes() {
  static std::vector<test_launch::Process*> live;
  return live;
}
void kill_live_processes() {
  for (test_launch::Process* p : live_processes()) p->kill();
}

// One fenkd process on regtest with its own data folder and ports.
class FenkdNode {
 public:
  FenkdNode(fs::path program, fs::path datadir, std::vector<std::string> extra)
      : program_(std::move(program)), datadir_(std::move(datadir)), extra_(std::move(extra)) {}
  FenkdNode(const FenkdNode&) = delete;
  FenkdNode& operator=(const FenkdNode&) = delete;
  ~FenkdNode() { stop(); }

  // Starts it (listening on `p2p_port` unless -nolisten is among the extra options) and waits until
  // it answers commands; on a taken port it tries new ports. The time the process was started.
  Clock::time_point start(bool listening) {
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
      p2p_port_ = test_launch::free_port();
      params_.rpc_port = test_launch::free_port();
      std::vector<std::string> args{"-regtest", "-datadir=" + fenk::platform::path_text(datadir_),
                                    "-rpcport=" + std::to_string(params_.rpc_port)};
      if (listening) args.push_back("-port=" + std::to_string(p2p_port_));
      args.insert(args.end(), extra_.begin(), extra_.end());
      fs::create_directories(datadir_);
      process_.emplace();
      const Clock::time_point started = Clock::now();
      if (!process_->start(program_, args, datadir_ / "node.out", datadir_ / "node.err"))
        bench::fail("cannot start " + fenk::platform::path_text(program_));
      live_processes().push_back(&*process_);
      if (wait_ready() && !(listening && read_text(datadir_ / "node.err").find("Cannot listen on") != std::string::npos)) {
        ready_ = Clock::now();
        return started;
      }
      const std::string err = read_text(datadir_ / "node.err");
      stop();
      if (err.find("Cannot open RPC port") == std::string::npos && err.find("Cannot listen on") == std::string::npos)
        bench::fail("fenkd did not start:\n" + err);
    }
    bench::fail("no free ports for fenkd");
  }

  // The command's result; a failure text stops the benchmark unless `may_fail`.
  fenk::rpc::Reply call(const std::vector<std::string>& words, bool may_fail = false) {
    auto reply = fenk::rpc::call(params_, datadir_ / "regtest", words);
    if (!reply && !may_fail) bench::fail(words[0] + ": " + reply.error() + "\n" + read_text(datadir_ / "node.err"));
    return reply;
  }

  // Stops it by command and waits for its end (killing it after the limit). Its peak memory stays readable.
  void stop() {
    if (!process_) return;
    if (!process_->wait_for(std::chrono::milliseconds(0))) {
      (void)fenk::rpc::call(params_, datadir_ / "regtest", {"stop"});
      const auto status = process_->wait_for(kStopLimit);
      if (!status) {
        std::fprintf(stderr, "bench: fenkd did not stop within 10 s; killed\n");
        process_->kill();
      } else if (*status != 0) {
        std::fprintf(stderr, "bench: fenkd exited with %d:\n%s\n", *status, read_text(datadir_ / "node.err").c_str());
      }
    }
    peak_ = process_->peak_memory_bytes();
    std::erase(live_processes(), &*process_);
    process_.reset();
  }

  uint16_t p2p_port() const { return p2p_port_; }
  Clock::time_point ready() const { return ready_; }
  uint64_t peak_memory() const { return peak_; }
  const fs::path& datadir() const { return datadir_; }

 private:
  bool wait_ready() {
    const auto deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline) {
      if (process_->wait_for(std::chrono::milliseconds(0))) return false;
      if (fenk::rpc::call(params_, datadir_ / "regtest", {"getblockcount"})) return true;
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }

  fs::path program_;
  fs::path datadir_;
  std::vector<std::string> extra_;
  fenk::Params params_ = fenk::Params::regtest();
  uint16_t p2p_port_ = 0;
  std::optional<test_launch::Process> process_;
  Clock::time_point ready_;
  uint64_t peak_ = 0;
};

// ----- fixtures -----------------------------------------------------------------------------------

void generate(FenkdNode& node, uint32_t count) {
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min<uint32_t>(500, count - done);
    (void)node.call({"generate", std::to_string(n)});
    done += n;
  }
}

// A payment to a new address of the node's own wallet; retried while the wallet catches up.
void pay_self(FenkdNode& node) {
  const auto address = node.call({"getnewaddress"});
  std::string last;
  for (int attempt = 0; attempt < 400; ++attempt) {
    auto sent = node.call({"sendtoaddress", address->get<std::string>(), "1"}, true);
    if (sent) return;
    last = sent.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bench::fail("sendtoaddress: " + last);
}

// Writes blocks.bin: each block of the active chain above the genesis block, as a 4-byte little-endian
// length and the stored bytes. Checks that the payment blocks hold their payments.
void export_blocks(const Fixture& f, const fs::path& dir) {
  auto opened = fenk::Chain::open(fenk::Params::regtest(), dir / "data" / "regtest" / "chain.db");
  if (!opened) bench::fail("open " + f.name + ": " + opened.error());
  std::unique_ptr<fenk::Chain> chain = std::move(opened).value();
  const uint32_t tip = chain->tip_height();
  if (tip != f.plain_blocks + f.payment_blocks) bench::fail(f.name + ": tip at " + std::to_string(tip));
  std::ofstream out(dir / "blocks.bin", std::ios::binary | std::ios::trunc);
  for (uint32_t h = 1; h <= tip; ++h) {
    auto bytes = chain->read_block_bytes(chain->active()[h]);
    if (!bytes || !*bytes) bench::fail(f.name + ": no block at height " + std::to_string(h));
    const fenk::Bytes& b = **bytes;
    if (h > f.plain_blocks) {
      auto block = fenk::Block::from_bytes(b);
      if (!block || block->transactions.size() != 1 + kPaymentsPerBlock)
        bench::fail(f.name + ": block " + std::to_string(h) + " lacks its payments");
    }
    const uint32_t n = static_cast<uint32_t>(b.size());
    const char len[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)};
    out.write(len, 4);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  out.close();
  if (!out) bench::fail(f.name + ": cannot write blocks.bin");
  chain->close();
}

// The fixture's folder, made first when the cache lacks it (a "complete" file marks a finished one).
fs::path ensure_fixture(const Fixture& f, const fs::path& cache) {
  const fs::path dir = cache / f.name;
  if (fs::exists(dir / "complete")) return dir;
  std::printf("making the %s fixture in %s\n", f.name.c_str(), fenk::platform::path_text(dir).c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  {
    FenkdNode node(FENK_PROGRAM, dir / "data", {"-nolisten"});
    node.start(false);
    generate(node, f.plain_blocks);
    for (uint32_t b = 0; b < f.payment_blocks; ++b) {
      for (uint32_t p = 0; p < kPaymentsPerBlock; ++p) pay_self(node);
      generate(node, 1);
    }
    node.stop();
  }
  export_blocks(f, dir);
  std::ofstream(dir / "complete") << "done\n";
  return dir;
}

std::vector<fenk::Block> read_blocks(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<fenk::Block> blocks;
  for (;;) {
    unsigned char len[4];
    if (!in.read(reinterpret_cast<char*>(len), 4)) break;
    const uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (uint32_t(len[3]) << 24);
    fenk::Bytes bytes(n);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), n)) bench::fail("blocks.bin is cut short");
    auto block = fenk::Block::from_bytes(bytes);
    if (!block) bench::fail("blocks.bin holds an undecodable block");
    blocks.push_back(std::move(block).value());
  }
  return blocks;
}

// ----- the anchor (run as a child process) --------------------------------------------------------

// Prints "anchor <start> <headers> <blocks> <peak>": seconds of Node::start, of all headers, of all
// blocks after them, and the process's peak memory in bytes. Ends the process.
[[noreturn]] void run_anchor(const fs::path& fixture, const fs::path& work) {
  const std::vector<fenk::Block> blocks = read_blocks(fixture / "blocks.bin");
  auto parsed = fenk::node::parse_options({"-regtest", "-nolisten", "-datadir=" + fenk::platform::path_text(work)});
  if (!parsed) bench::fail(parsed.error());
  const Clock::time_point t0 = Clock::now();
  auto started = fenk::Node::start(parsed->config);
  if (!started) bench::fail("anchor: " + started.error());
  std::shared_ptr<fenk::Node> node = std::move(started).value();
  const Clock::time_point t1 = Clock::now();
  for (size_t i = 0; i < blocks.size(); i += kHeadersPerMessage) {
    std::vector<fenk::BlockHeader> headers;
    for (size_t k = i; k < std::min(blocks.size(), i + kHeadersPerMessage); ++k) headers.push_back(blocks[k].header);
    if (auto r = node->accept_headers(headers); !r) bench::fail("anchor headers: " + r.error().to_string());
  }
  const Clock::time_point t2 = Clock::now();
  for (const fenk::Block& b : blocks) {
    if (auto r = node->submit_block(b, true); !r) bench::fail("anchor block: " + r.error().to_string());
  }
  const Clock::time_point t3 = Clock::now();
  if (node->chain.lock()->tip_hash() != blocks.back().header.block_hash()) bench::fail("anchor: tip not reached");
  std::printf("anchor %.6f %.6f %.6f %llu\n", seconds(t1 - t0), seconds(t2 - t1), seconds(t3 - t2),
              static_cast<unsigned long long>(fenk::platform::peak_memory_bytes()));
  std::fflush(stdout);
  node->shutdown();
  std::_Exit(0);  // the node's threads may still hold it: no static destruction
}

struct AnchorRun {
  double start = 0;
  double headers = 0;
  double blocks = 0;
  uint64_t peak = 0;
};

fs::path self_path(const char* argv0) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::absolute(argv0) : self;
}

AnchorRun anchor_round(const fs::path& self, const fs::path& fixture, const fs::path& work) {
  fs::create_directories(work);
  test_launch::Process child;
  if (!child.start(self, {"--child", "anchor", fenk::platform::path_text(fixture), fenk::platform::path_text(work)},
                   work / "anchor.out", work / "anchor.err"))
    bench::fail("cannot start the anchor");
  const auto status = child.wait_for(kSyncLimit);
  if (status != 0) {
    child.kill();
    bench::fail("anchor failed:\n" + read_text(work / "anchor.err"));
  }
  AnchorRun r;
  unsigned long long peak = 0;
  if (std::sscanf(read_text(work / "anchor.out").c_str(), "anchor %lf %lf %lf %llu", &r.start, &r.headers, &r.blocks,
                  &peak) != 4)
    bench::fail("anchor: no figures in its output");
  r.peak = peak;
  return r;
}

// ----- the network round --------------------------------------------------------------------------

struct SyncRun {
  double start = 0;          // spawn to answering commands
  double first_header = 0;   // spawn to the first header stored (connection, handshake, one batch)
  double headers = 0;        // spawn to best header = A's tip
  double blocks = 0;   // spawn to tip = A's tip
  uint64_t peak = 0;
};

void copy_data_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to / "regtest");
  for (const char* name : {"chain.db", "wallet.dat"}) fs::copy_file(from / "regtest" / name, to / "regtest" / name);
}

SyncRun sync_round(const fs::path& fixture, const fs::path& work, uint32_t height) {
  copy_data_folder(fixture / "data", work / "A");
  FenkdNode a(g_program, work / "A", {});
  a.start(true);
  const std::string tip = a.call({"getblockhash", std::to_string(height)})->get<std::string>();

  FenkdNode b(g_program, work / "B", {"-nolisten", "-connect=127.0.0.1:" + std::to_string(a.p2p_port())});
  const Clock::time_point spawned = b.start(false);
  SyncRun r;
  r.start = seconds(b.ready() - spawned);
  bool headers_seen = false;
  bool first_seen = false;
  const auto deadline = Clock::now() + kSyncLimit;
  for (;;) {
    if (Clock::now() > deadline) bench::fail("B did not sync within the limit:\n" + read_text(work / "B" / "node.err"));
    auto info = b.call({"getinfo"});
    const Clock::time_point now = Clock::now();
    if (!first_seen && (*info)["headers"].get<uint64_t>() > 0) {
      first_seen = true;
      r.first_header = seconds(now - spawned);
    }
    if (!headers_seen && (*info)["headers"].get<uint64_t>() >= height) {
      headers_seen = true;
      r.headers = seconds(now - spawned);
    }
    if ((*info)["blocks"].get<uint64_t>() == height && (*info)["bestblockhash"].get<std::string>() == tip) {
      r.blocks = seconds(now - spawned);
      if (!headers_seen) r.headers = r.blocks;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  b.stop();
  r.peak = b.peak_memory();
  a.stop();
  return r;
}

// ----- report -------------------------------------------------------------------------------------

struct Range {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  std::string text(const char* format) const {
    const bench::Spread s = bench::spread(values);
    char buf[128];
    std::snprintf(buf, sizeof buf, format, s.median);
    std::string one = buf;
    if (values.size() > 1) {
      std::snprintf(buf, sizeof buf, format, s.low);
      one += std::string(" (") + buf + " to ";
      std::snprintf(buf, sizeof buf, format, s.high);
      one += std::string(buf) + ")";
    }
    return one;
  }
};

void run_fixture(const Fixture& f, const fs::path& cache, const fs::path& self, int repeat) {
  const fs::path fixture = ensure_fixture(f, cache);
  const uint32_t n = f.plain_blocks + f.payment_blocks;
  Range a_start, a_headers, a_total, a_peak, b_start, b_first, b_headers, b_total, b_peak, hr, br;
  for (int round = 0; round < repeat; ++round) {
    const fs::path work = bench::bench_dir() / (f.name + "-" + std::to_string(round));
    const AnchorRun a = anchor_round(self, fixture, work / "anchor");
    const SyncRun b = sync_round(fixture, work, n);
    const double a_all = a.start + a.headers + a.blocks;
    std::printf("%s round %d: anchor start %.3f s, headers %.3f s, blocks %.3f s, peak %.1f MB | "
                "B start %.3f s, first header at %.3f s, headers at %.3f s, tip at %.3f s, peak %.1f MB | ratios %.2f headers, %.2f all\n",
                f.name.c_str(), round + 1, a.start, a.headers, a.blocks, a.peak / 1e6, b.start, b.first_header, b.headers, b.blocks,
                b.peak / 1e6, b.headers / (a.start + a.headers), b.blocks / a_all);
    std::fflush(stdout);
    a_start.add(a.start);
    a_headers.add(a.start + a.headers);
    a_total.add(a_all);
    a_peak.add(a.peak / 1e6);
    b_start.add(b.start);
    b_first.add(b.first_header);
    b_headers.add(b.headers);
    b_total.add(b.blocks);
    b_peak.add(b.peak / 1e6);
    hr.add(b.headers / (a.start + a.headers));
    br.add(b.blocks / a_all);
    fs::remove_all(work);
  }
  auto rate = [n](const Range& secs) {
    Range r;
    for (double s : secs.values) r.add(n / s);
    return r;
  };
  std::printf("\n%s: %u blocks, %d rounds; median (lowest to highest)\n", f.name.c_str(), n, repeat);
  std::printf("| | anchor (in-process) | B (fenkd, -connect=A) | B / anchor |\n|---|---|---|---|\n");
  std::printf("| start (to answering / Node::start) | %s | %s | |\n", a_start.text("%.3f s").c_str(), b_start.text("%.3f s").c_str());
  std::printf("| first header stored, from start | | %s | |\n", b_first.text("%.3f s").c_str());
  std::printf("| headers: time from start | %s | %s | %s |\n", a_headers.text("%.2f s").c_str(),
              b_headers.text("%.2f s").c_str(), hr.text("%.2f").c_str());
  std::printf("| headers per second | %s | %s | |\n", rate(a_headers).text("%.0f").c_str(), rate(b_headers).text("%.0f").c_str());
  std::printf("| blocks: time from start to tip | %s | %s | %s |\n", a_total.text("%.2f s").c_str(),
              b_total.text("%.2f s").c_str(), br.text("%.2f").c_str());
  std::printf("| blocks per second | %s | %s | |\n", rate(a_total).text("%.0f").c_str(), rate(b_total).text("%.0f").c_str());
  std::printf("| peak memory | %s | %s | |\n\n", a_peak.text("%.0f MB").c_str(), b_peak.text("%.0f MB").c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--child" && args[1] == "anchor") run_anchor(args[2], args[3]);
  int repeat = 3;
  std::string only;
  fs::path cache = FENK_SYNC_CACHE;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--repeat" && has_value) {
      repeat = std::max(1, std::atoi(args[++i].c_str()));
    } else if (args[i] == "--fixture" && has_value) {
      only = args[++i];
    } else if (args[i] == "--cache" && has_value) {
      cache = args[++i];
    } else if (args[i] == "--program" && has_value) {
      g_program = fs::absolute(args[++i]);
    } else {
      bench::fail("usage: bench_sync [--repeat N] [--fixture coinbase|payments] [--cache DIR] [--program FENKD]");
    }
  }
  (void)live_processes();  // made before the handler is registered, so destroyed after it ran
  std::atexit(kill_live_processes);
  const fs::path self = self_path(argv[0]);
  bool any = false;
  for (const Fixture& f : kFixtures) {
    if (!only.empty() && only != f.name) continue;
    any = true;
    run_fixture(f, cache, self, repeat);
  }
  if (!any) bench::fail("no fixture named " + only);
  return 0;
}
