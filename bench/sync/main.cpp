// Sync speed: a fresh fenkd process B started with -connect=A, A a fenkd process holding a regtest
// chain, timed from B's start until B's tip is A's (and until B's best header is A's tip: the header
// phase); against the anchor, a node of this program's own (Node::start, the same options, no peers)
// fed the same blocks in height order through Node::accept_headers (batches of 2000, as "headers"
// messages carry them) and Node::submit_block. Every node runs in a process of its own: A and B are
// fenkd, the anchor is this program started again with --child anchor. Only 127.0.0.1, on free ports.
//
//   bench_sync [--repeat N] [--fixture coinbase|payments|heavy] [--cache DIR] [--program FENKD]
//
// --program runs another fenkd as A and B (to compare two builds); the fixtures are always made by
// the one built beside this program.
// Fixtures, made once and kept in the cache folder (default: sync-fixtures beside the program):
// "coinbase", 10,000 coinbase-only blocks; "payments", 3,000 blocks, then 50 of 5 signed payments each;
// "heavy", 110 blocks, a block of two payments to the fixture's keys, a block splitting them into small
// coins, then 60 full blocks of signed transactions of 137 inputs and of one input (about 4 MB, 550
// inputs each). Each is the data folder of the fenkd that generated it, plus blocks.bin (the blocks in
// height order).
//
// On the heavy fixture it also times the full blocks alone (from B's tip reaching the last setup
// block to the last) and B's processor time over them (busy cores), against the limit the signature
// checks set: (inputs x one check's time (bench_mldsa, run in each round) + one proof-of-work hash
// (bench_pow) per full block) / processors.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_support.h"
#include "bench/spread.h"
#include "src/chain.h"
#include "src/chain_checks.h"
#include "src/crypto.h"
#include "src/crypto_keys.h"
#include "src/lib/worker_pool.h"
#include "src/mempool.h"
#include "src/node.h"
#include "src/node_options.h"
#include "src/params.h"
#include "src/platform/file.h"
#include "src/platform/process.h"
#include "src/rpc.h"
#include "src/ser.h"
#include "tests/common/launcher.h"

#ifdef __linux__
#include <unistd.h>
#endif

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
  uint32_t heavy_blocks;    // then kSetupBlocks, then full blocks of signed transactions

  uint32_t setup_blocks() const;
  // The height of the last block before the full ones.
  uint32_t before_heavy() const { return plain_blocks + payment_blocks + setup_blocks(); }
  uint32_t height() const { return before_heavy() + heavy_blocks; }
};
constexpr uint32_t kPaymentsPerBlock = 5;
constexpr uint32_t kSetupBlocks = 2;  // the payments to the fixture's keys; their split into small coins
uint32_t Fixture::setup_blocks() const { return heavy_blocks > 0 ? kSetupBlocks : 0; }
const Fixture kFixtures[] = {{"coinbase", 10'000, 0, 0}, {"payments", 3'000, 50, 0}, {"heavy", 110, 0, 60}};

// The fenkd that runs A and B.
fs::path g_program = FENK_PROGRAM;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string read_text(const fs::path& path) { return test_launch::read_file(path); }

// Processor time (user and system, all threads) a process has used so far, in seconds, from
// /proc/<pid>/stat ("self" for this one); negative where the system does not say.
double cpu_seconds(const std::string& pid) {
#ifdef __linux__
  const std::string stat = read_text(fs::path("/proc") / pid / "stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  // After the name: state, then fields 4 to 13, then utime and stime (fields 14 and 15).
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
#else
  (void)pid;
  return -1;
#endif
}

// Per thread of the process, by thread id: the processor seconds used so far, and the seconds spent
// runnable, waiting for a processor (from /proc/<pid>/task/<tid>/schedstat). Empty where the system
// does not say.
struct ThreadTimes {
  double cpu = 0;
  double waiting = 0;
};
std::map<std::string, ThreadTimes> thread_times(const std::string& pid) {
  std::map<std::string, ThreadTimes> out;
#ifdef __linux__
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / pid / "task", ec)) {
    const std::string tid = entry.path().filename().string();
    ThreadTimes t;
    t.cpu = cpu_seconds(pid + "/task/" + tid);
    unsigned long long on_cpu = 0, queued = 0;
    if (t.cpu < 0 || std::sscanf(read_text(entry.path() / "schedstat").c_str(), "%llu %llu", &on_cpu, &queued) != 2)
      continue;
    t.waiting = static_cast<double>(queued) * 1e-9;
    out[tid] = t;
  }
#else
  (void)pid;
#endif
  return out;
}

// Between two samples: the most processor time one thread used, and the waiting time of all threads.
std::pair<double, double> busiest_and_waiting(const std::map<std::string, ThreadTimes>& before,
                                              const std::map<std::string, ThreadTimes>& after) {
  double most = 0, waiting = 0;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    const ThreadTimes old = was == before.end() ? ThreadTimes{} : was->second;
    most = std::max(most, t.cpu - old.cpu);
    waiting += t.waiting - old.waiting;
  }
  return {most, waiting};
}

// The machine's load average over the last minute, as the system writes it ("?" where it does not).
std::string load_average() {
  const std::string text = read_text("/proc/loadavg");
  return text.empty() ? "?" : text.substr(0, text.find(' '));
}

// The process id of this program's child whose command line holds `word`; empty when none is found
// (or the system does not say).
std::string child_with_argument(const std::string& word) {
#ifdef __linux__
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const size_t end = stat.rfind(')');
    int parent = 0;
    if (end == std::string::npos || std::sscanf(stat.c_str() + end + 1, " %*c %d", &parent) != 1) continue;
    if (parent != getpid()) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', '\n');
    if (("\n" + cmdline).find("\n" + word + "\n") != std::string::npos) return pid;
  }
#else
  (void)word;
#endif
  return {};
}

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

// A payment by the node's wallet (`amount` in FENK); retried while the wallet catches up. The txid.
std::string pay(FenkdNode& node, const std::string& address, const std::string& amount) {
  std::string last;
  for (int attempt = 0; attempt < 400; ++attempt) {
    auto sent = node.call({"sendtoaddress", address, amount}, true);
    if (sent) return sent->get<std::string>();
    last = sent.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bench::fail("sendtoaddress: " + last);
}

// A payment to a new address of the node's own wallet.
void pay_self(FenkdNode& node) { (void)pay(node, node.call({"getnewaddress"})->get<std::string>(), "1"); }

// ----- the heavy fixture's transactions -----------------------------------------------------------

// The fixture's own keys, outside the node's wallet (which would keep and save every transaction).
constexpr size_t kHeavyKeys = 16;
constexpr size_t kWideInputs = 137;       // the most inputs a payment may have
constexpr size_t kWidePerBlock = 4;       // 137-input transactions per full block; one-input ones fill the rest
constexpr fenk::Amount kSmallCoin = 100'000;
constexpr fenk::Amount kFeePerByte = 2;   // the wallet's rate
constexpr size_t kSplits = 2;             // transactions making the small coins, one funding payment each
constexpr size_t kFillPerBlock = 2;       // what fits beside four 137-input transactions (checked)

const fenk::KeyPair& heavy_key(size_t i) {
  static const std::vector<fenk::KeyPair> keys = [] {
    std::vector<fenk::KeyPair> out;
    const std::array<uint8_t, fenk::crypto::kWalletSeedSize> seed{0x5e, 0xed, 0x33};
    for (uint32_t k = 0; k < kHeavyKeys; ++k) out.push_back(fenk::crypto::derive_keypair(seed, k));
    return out;
  }();
  return keys[i % kHeavyKeys];
}

fenk::TxOut heavy_out(size_t key, fenk::Amount value) {
  const auto program = fenk::crypto::key_program(heavy_key(key).public_key());
  return fenk::TxOut{value, 0, fenk::Bytes(program.begin(), program.end())};
}

// A coin of the fixture's keys: where it is, what it holds, whose key unlocks it.
struct HeavyCoin {
  fenk::OutPoint outpoint;
  fenk::TxOut output;
  size_t key = 0;
};

// A version-1 transaction spending `coins` to `outputs`, the last output lowered by the fee (2 units a
// byte of its final size); unsigned, its witnesses of the final sizes.
fenk::Transaction unsigned_tx(const std::vector<HeavyCoin>& coins, std::vector<fenk::TxOut> outputs) {
  fenk::Transaction tx;
  tx.version = 1;
  for (const HeavyCoin& c : coins) {
    tx.inputs.push_back(fenk::TxIn{c.outpoint, fenk::TxIn::kSequenceFinal});
    tx.witnesses.push_back(
        fenk::Witness{fenk::Bytes(fenk::crypto::kPublicKeySize), fenk::Bytes(fenk::crypto::kSignatureSize)});
  }
  tx.outputs = std::move(outputs);
  const fenk::Amount fee = kFeePerByte * tx.encoded_size();
  if (tx.outputs.back().value <= fee) bench::fail("heavy fixture: a coin too small for its fee");
  tx.outputs.back().value -= fee;
  return tx;
}

// Signs every input of every transaction on the worker pool, as the wallet signs a payment's.
void sign_all(std::vector<fenk::Transaction>& txs, const std::vector<std::vector<HeavyCoin>>& spent) {
  const fenk::Params p = fenk::Params::regtest();
  std::vector<fenk::Hash256> bases;
  std::vector<std::pair<size_t, size_t>> jobs;
  for (size_t t = 0; t < txs.size(); ++t) {
    std::vector<fenk::TxOut> outs;
    for (const HeavyCoin& c : spent[t]) outs.push_back(c.output);
    bases.push_back(txs[t].sighash_base(p.genesis_hash, outs));
    for (size_t i = 0; i < txs[t].inputs.size(); ++i) jobs.emplace_back(t, i);
  }
  const bool ok = fenk::WorkerPool::process().parallel_for(jobs.size(), [&](size_t j) {
    const auto [t, i] = jobs[j];
    const fenk::KeyPair& key = heavy_key(spent[t][i].key);
    auto sig = fenk::crypto::sign(key, fenk::crypto::input_sighash(bases[t], static_cast<uint32_t>(i)),
                                  fenk::crypto::kTxContext);
    if (!sig) return false;
    const auto pk = key.public_key();
    txs[t].witnesses[i] = fenk::Witness{fenk::Bytes(pk.begin(), pk.end()), std::move(sig).value()};
    return true;
  });
  if (!ok) bench::fail("heavy fixture: signing failed");
}

void send_raw(FenkdNode& node, const fenk::Transaction& tx) {
  const auto sent = node.call({"sendrawtransaction", fenk::ser::hex_string(tx.to_bytes())});
  if (sent->get<std::string>() != tx.txid().to_hex()) bench::fail("sendrawtransaction: another txid");
}

// One block of what is in the pool; fails unless it took all `expected` transactions.
void generate_all(FenkdNode& node, size_t expected) {
  const std::string hash = node.call({"generate", "1"})->at(0).get<std::string>();
  const auto block = node.call({"getblock", hash});
  const size_t count = (*block)["tx"].size();
  if (count != expected + 1)
    bench::fail("heavy fixture: a block took " + std::to_string(count - 1) + " of " + std::to_string(expected));
}

// After the plain blocks: two payments by the node's wallet to the fixture's first key, a block; a
// one-input transaction for each splitting it into small coins, a block; then each full block: four
// transactions of 137 small coins and as many one-input ones as fit the block's budget.
void make_heavy_blocks(FenkdNode& node, const Fixture& f) {
  const fenk::Params p = fenk::Params::regtest();
  const size_t per_block = kWidePerBlock * kWideInputs + kFillPerBlock;
  const size_t per_split = (f.heavy_blocks * per_block + kSplits - 1) / kSplits;
  // The small coins, the split's fee (about 38 bytes an output at 2 units a byte, doubled for room)
  // and 1 FENK more.
  const fenk::Amount funding = per_split * (kSmallCoin + 2 * kFeePerByte * 40) + fenk::kCoin;
  const std::string address = fenk::crypto::encode_address(p.hrp, 0, heavy_out(0, 0).program);
  std::vector<HeavyCoin> funds;
  for (size_t s = 0; s < kSplits; ++s) {
    std::string amount = fenk::types::format_amount(funding);
    std::erase(amount, ',');
    const std::string txid = pay(node, address, amount);
    const auto tx = node.call({"gettransaction", txid});
    const auto& outputs = (*tx)["tx"]["outputs"];
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (outputs[i]["address"].get<std::string>() == address)
        funds.push_back(HeavyCoin{fenk::OutPoint{*fenk::Hash256::from_hex(txid), static_cast<uint32_t>(i)},
                                  heavy_out(0, funding), 0});
    }
  }
  if (funds.size() != kSplits) bench::fail("heavy fixture: the funding payments do not pay the fixture's key");
  generate_all(node, kSplits);

  std::vector<fenk::Transaction> splits;
  std::vector<std::vector<HeavyCoin>> spent;
  std::vector<HeavyCoin> coins;
  for (size_t s = 0; s < kSplits; ++s) {
    std::vector<fenk::TxOut> outs;
    for (size_t i = 0; i < per_split; ++i) outs.push_back(heavy_out(coins.size() + i, kSmallCoin));
    outs.push_back(heavy_out(0, funding - per_split * kSmallCoin));  // the rest, less the fee
    splits.push_back(unsigned_tx({funds[s]}, std::move(outs)));
    spent.push_back({funds[s]});
    const fenk::Hash256 id = splits.back().txid();
    for (size_t i = 0; i < per_split; ++i)
      coins.push_back(HeavyCoin{fenk::OutPoint{id, static_cast<uint32_t>(i)}, splits.back().outputs[i], coins.size()});
  }
  sign_all(splits, spent);
  for (const fenk::Transaction& tx : splits) send_raw(node, tx);
  generate_all(node, kSplits);

  size_t next = 0;
  for (uint32_t b = 0; b < f.heavy_blocks; ++b) {
    std::vector<fenk::Transaction> txs;
    spent.clear();
    size_t bytes = 0;
    for (size_t t = 0; t < kWidePerBlock + kFillPerBlock; ++t) {
      const size_t n = t < kWidePerBlock ? kWideInputs : 1;
      std::vector<HeavyCoin> in(coins.begin() + static_cast<std::ptrdiff_t>(next),
                                coins.begin() + static_cast<std::ptrdiff_t>(next + n));
      next += n;
      txs.push_back(unsigned_tx(in, {heavy_out(next, n * kSmallCoin)}));
      spent.push_back(std::move(in));
      bytes += txs.back().encoded_size();
    }
    // The block's budget holds them all and not one more one-input transaction.
    const size_t one_input = txs.back().encoded_size();
    if (bytes > fenk::Mempool::kBlockBudget || bytes + one_input <= fenk::Mempool::kBlockBudget)
      bench::fail("heavy fixture: " + std::to_string(bytes) + " bytes do not fill a block");
    sign_all(txs, spent);
    for (const fenk::Transaction& tx : txs) send_raw(node, tx);
    generate_all(node, txs.size());
  }
}

// Writes blocks.bin: each block of the active chain above the genesis block, as a 4-byte little-endian
// length and the stored bytes. Checks that the payment blocks hold their payments and the full blocks
// their transactions.
void export_blocks(const Fixture& f, const fs::path& dir) {
  auto opened = fenk::Chain::open(fenk::Params::regtest(), dir / "data" / "regtest" / "chain.db");
  if (!opened) bench::fail("open " + f.name + ": " + opened.error());
  std::unique_ptr<fenk::Chain> chain = std::move(opened).value();
  const uint32_t tip = chain->tip_height();
  if (tip != f.height()) bench::fail(f.name + ": tip at " + std::to_string(tip));
  std::ofstream out(dir / "blocks.bin", std::ios::binary | std::ios::trunc);
  for (uint32_t h = 1; h <= tip; ++h) {
    auto bytes = chain->read_block_bytes(chain->active()[h]);
    if (!bytes || !*bytes) bench::fail(f.name + ": no block at height " + std::to_string(h));
    const fenk::Bytes& b = **bytes;
    if (h > f.plain_blocks && h <= f.plain_blocks + f.payment_blocks) {
      auto block = fenk::Block::from_bytes(b);
      if (!block || block->transactions.size() != 1 + kPaymentsPerBlock)
        bench::fail(f.name + ": block " + std::to_string(h) + " lacks its payments");
    }
    if (h > f.before_heavy()) {
      auto block = fenk::Block::from_bytes(b);
      if (!block || block->transactions.size() != 1 + kWidePerBlock + kFillPerBlock ||
          b.size() > fenk::chain::kMaxBlockSize)
        bench::fail(f.name + ": block " + std::to_string(h) + " is not full");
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
  const Clock::time_point began = Clock::now();
  fs::remove_all(dir);
  {
    FenkdNode node(FENK_PROGRAM, dir / "data", {"-nolisten"});
    node.start(false);
    generate(node, f.plain_blocks);
    for (uint32_t b = 0; b < f.payment_blocks; ++b) {
      for (uint32_t p = 0; p < kPaymentsPerBlock; ++p) pay_self(node);
      generate(node, 1);
    }
    if (f.heavy_blocks > 0) make_heavy_blocks(node, f);
    node.stop();
  }
  export_blocks(f, dir);
  std::ofstream(dir / "complete") << "done\n";
  std::printf("made the %s fixture in %.0f s\n", f.name.c_str(), seconds(Clock::now() - began));
  return dir;
}

// Calls `each` with every block of blocks.bin, in height order.
void for_each_block(const fs::path& file, const std::function<void(fenk::Block&&)>& each) {
  std::ifstream in(file, std::ios::binary);
  for (;;) {
    unsigned char len[4];
    if (!in.read(reinterpret_cast<char*>(len), 4)) break;
    const uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (uint32_t(len[3]) << 24);
    fenk::Bytes bytes(n);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), n)) bench::fail("blocks.bin is cut short");
    auto block = fenk::Block::from_bytes(bytes);
    if (!block) bench::fail("blocks.bin holds an undecodable block");
    each(std::move(block).value());
  }
}

std::vector<fenk::Block> read_blocks(const fs::path& file) {
  std::vector<fenk::Block> blocks;
  for_each_block(file, [&](fenk::Block&& b) { blocks.push_back(std::move(b)); });
  return blocks;
}

// The signed inputs (all but the coinbases') of the blocks above height `from`, and of all blocks.
std::pair<uint64_t, uint64_t> signed_inputs(const fs::path& file, uint32_t from) {
  uint64_t above = 0, all = 0;
  uint32_t height = 0;
  for_each_block(file, [&](fenk::Block&& b) {
    ++height;
    uint64_t n = 0;
    for (size_t t = 1; t < b.transactions.size(); ++t) n += b.transactions[t].inputs.size();
    all += n;
    if (height > from) above += n;
  });
  return {above, all};
}

// ----- the limit: one signature check and one proof-of-work hash, from the benchmarks beside this one

// The processor time of one iteration of the Google Benchmark `filter` (a full name) of `program`, in seconds.
double benchmark_seconds(const fs::path& program, const std::string& filter, const fs::path& work) {
  fs::create_directories(work);
  const test_launch::Run r =
      test_launch::run(program, {"--benchmark_filter=^" + filter + "$", "--benchmark_format=json"}, work,
                       std::chrono::seconds(120));
  if (r.status != 0) bench::fail(fenk::platform::path_text(program) + " failed:\n" + r.err);
  try {
    const nlohmann::json out = nlohmann::json::parse(r.out);
    const nlohmann::json& row = out.at("benchmarks").at(0);
    const std::string unit = row.at("time_unit").get<std::string>();
    const double scale = unit == "ns" ? 1e-9 : unit == "us" ? 1e-6 : unit == "ms" ? 1e-3 : 1.0;
    return row.at("cpu_time").get<double>() * scale;
  } catch (const nlohmann::json::exception& e) {
    bench::fail(fenk::platform::path_text(program) + ": unreadable output: " + e.what());
  }
}

// ----- the anchor (run as a child process) --------------------------------------------------------

// Prints "anchor <start> <headers> <blocks> <peak> <heavy> <heavy cpu> <heavy waiting>": seconds of
// Node::start, of all headers, of all blocks after them, the process's peak memory in bytes, and the
// seconds (wall, processor, and its threads' waiting for a processor) of the blocks from index
// `first_heavy` on. Ends the process.
[[noreturn]] void run_anchor(const fs::path& fixture, const fs::path& work, size_t first_heavy) {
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
  Clock::time_point heavy = t2;
  double heavy_cpu = cpu_seconds("self");
  std::map<std::string, ThreadTimes> threads;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i == first_heavy) {
      heavy = Clock::now();
      heavy_cpu = cpu_seconds("self");
      threads = thread_times("self");
    }
    if (auto r = node->submit_block(blocks[i], true); !r) bench::fail("anchor block: " + r.error().to_string());
  }
  const Clock::time_point t3 = Clock::now();
  heavy_cpu = cpu_seconds("self") - heavy_cpu;
  double waiting = busiest_and_waiting(threads, thread_times("self")).second;
  if (first_heavy >= blocks.size()) {
    heavy = t3;
    heavy_cpu = 0;
    waiting = 0;
  }
  if (node->chain.lock()->tip_hash() != blocks.back().header.block_hash()) bench::fail("anchor: tip not reached");
  std::printf("anchor %.6f %.6f %.6f %llu %.6f %.6f %.6f\n", seconds(t1 - t0), seconds(t2 - t1), seconds(t3 - t2),
              static_cast<unsigned long long>(fenk::platform::peak_memory_bytes()), seconds(t3 - heavy), heavy_cpu,
              waiting);
  std::fflush(stdout);
  node->shutdown();
  std::_Exit(0);  // the node's threads may still hold it: no static destruction
}

struct AnchorRun {
  double start = 0;
  double headers = 0;
  double blocks = 0;
  uint64_t peak = 0;
  double heavy = 0;      // the full blocks alone
  double heavy_cpu = 0;  // processor seconds over them
  double heavy_waiting = 0;  // seconds its threads were runnable, waiting for a processor, then
};

fs::path self_path(const char* argv0) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::absolute(argv0) : self;
}

AnchorRun anchor_round(const fs::path& self, const fs::path& fixture, const fs::path& work, uint32_t first_heavy) {
  fs::create_directories(work);
  test_launch::Process child;
  if (!child.start(self,
                   {"--child", "anchor", fenk::platform::path_text(fixture), fenk::platform::path_text(work),
                    std::to_string(first_heavy)},
                   work / "anchor.out", work / "anchor.err"))
    bench::fail("cannot start the anchor");
  const auto status = child.wait_for(kSyncLimit);
  if (status != 0) {
    child.kill();
    bench::fail("anchor failed:\n" + read_text(work / "anchor.err"));
  }
  AnchorRun r;
  unsigned long long peak = 0;
  if (std::sscanf(read_text(work / "anchor.out").c_str(), "anchor %lf %lf %lf %llu %lf %lf %lf", &r.start, &r.headers,
                  &r.blocks, &peak, &r.heavy, &r.heavy_cpu, &r.heavy_waiting) != 7)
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
  double heavy = 0;      // B's tip at the last block before the full ones to the tip
  double heavy_cpu = -1;  // B's processor seconds over that time; negative when unknown
  uint32_t heavy_blocks = 0;  // the full blocks in that time (fewer when the first poll came late)
  double heavy_busiest = -1;  // the processor seconds of B's busiest thread over that time
  double heavy_waiting = -1;  // the seconds B's threads were runnable, waiting for a processor, then
};

void copy_data_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to / "regtest");
  for (const char* name : {"chain.db", "wallet.dat"}) fs::copy_file(from / "regtest" / name, to / "regtest" / name);
}

SyncRun sync_round(const fs::path& fixture, const fs::path& work, uint32_t height, uint32_t before_heavy) {
  copy_data_folder(fixture / "data", work / "A");
  FenkdNode a(g_program, work / "A", {});
  a.start(true);
  const std::string tip = a.call({"getblockhash", std::to_string(height)})->get<std::string>();

  FenkdNode b(g_program, work / "B", {"-nolisten", "-connect=127.0.0.1:" + std::to_string(a.p2p_port())});
  const Clock::time_point spawned = b.start(false);
  SyncRun r;
  r.start = seconds(b.ready() - spawned);
  const std::string b_pid = child_with_argument("-datadir=" + fenk::platform::path_text(work / "B"));
  bool headers_seen = false;
  bool first_seen = false;
  std::optional<Clock::time_point> heavy_start;
  double heavy_cpu = -1;
  std::map<std::string, ThreadTimes> heavy_threads;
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
    if (!heavy_start && before_heavy < height && (*info)["blocks"].get<uint64_t>() >= before_heavy) {
      heavy_start = now;
      r.heavy_blocks = height - static_cast<uint32_t>((*info)["blocks"].get<uint64_t>());
      if (!b_pid.empty()) {
        heavy_cpu = cpu_seconds(b_pid);
        heavy_threads = thread_times(b_pid);
      }
    }
    if ((*info)["blocks"].get<uint64_t>() == height && (*info)["bestblockhash"].get<std::string>() == tip) {
      r.blocks = seconds(now - spawned);
      if (!headers_seen) r.headers = r.blocks;
      if (heavy_start) {
        r.heavy = seconds(now - *heavy_start);
        if (heavy_cpu >= 0) {
          r.heavy_cpu = cpu_seconds(b_pid) - heavy_cpu;
          std::tie(r.heavy_busiest, r.heavy_waiting) = busiest_and_waiting(heavy_threads, thread_times(b_pid));
        }
      }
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
  const uint32_t n = f.height();
  const bool heavy = f.heavy_blocks > 0;
  const auto [heavy_inputs, all_inputs] = signed_inputs(fixture / "blocks.bin", f.before_heavy());
  const unsigned processors = fenk::platform::processor_count();
  Range a_start, a_headers, a_total, a_peak, b_start, b_first, b_headers, b_total, b_peak, hr, br;
  Range a_heavy, b_heavy, a_cores, b_cores, heavy_ratio, check, pow, limit, all_limit, a_limit_ratio, b_limit_ratio,
      b_all_limit_ratio, a_block_ms, b_block_ms, b_busiest, b_waiting, a_waiting, a_cpu_ms,
      b_cpu_ms, checks_ms;
  for (int round = 0; round < repeat; ++round) {
    const fs::path work = bench::bench_dir() / (f.name + "-" + std::to_string(round));
    const std::string load = load_average();
    const AnchorRun a = anchor_round(self, fixture, work / "anchor", f.before_heavy());
    const SyncRun b = sync_round(fixture, work, n, f.before_heavy());
    const double a_all = a.start + a.headers + a.blocks;
    std::printf("%s round %d (load %s): anchor start %.3f s, headers %.3f s, blocks %.3f s, peak %.1f MB | "
                "B start %.3f s, first header at %.3f s, headers at %.3f s, tip at %.3f s, peak %.1f MB | ratios %.2f headers, %.2f all\n",
                f.name.c_str(), round + 1, load.c_str(), a.start, a.headers, a.blocks, a.peak / 1e6, b.start, b.first_header, b.headers, b.blocks,
                b.peak / 1e6, b.headers / (a.start + a.headers), b.blocks / a_all);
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
    if (heavy) {
      // The benchmarks' figures on this machine now, between the sync rounds.
      const double c = benchmark_seconds(self.parent_path() / "bench_mldsa", "BM_Verify", work / "mldsa");
      const double h = benchmark_seconds(self.parent_path() / "bench_pow", "BM_PowHashReused/1", work / "pow");
      const double l = (static_cast<double>(heavy_inputs) * c + f.heavy_blocks * h) / processors;
      // B's share of the limit when its first poll saw a full block already taken.
      const double b_l = l * b.heavy_blocks / f.heavy_blocks;
      const double l_all = (static_cast<double>(all_inputs) * c + n * h) / processors;
      std::printf("%s round %d: full blocks: anchor %.3f s (%.2f cores, %.2f waiting), B %.3f s for %u (%.2f cores, busiest thread "
                  "%.0f %%, %.2f waiting for a processor); one check %.1f us, one proof of work %.1f us, limit %.3f s: anchor %.2f, B %.2f times it\n",
                  f.name.c_str(), round + 1, a.heavy, a.heavy_cpu / a.heavy, a.heavy_waiting / a.heavy, b.heavy, b.heavy_blocks, b.heavy_cpu / b.heavy,
                  100 * b.heavy_busiest / b.heavy, b.heavy_waiting / b.heavy, c * 1e6, h * 1e6, l, a.heavy / l, b.heavy / b_l);
      a_heavy.add(a.heavy);
      b_heavy.add(b.heavy);
      a_block_ms.add(a.heavy / f.heavy_blocks * 1e3);
      b_block_ms.add(b.heavy / b.heavy_blocks * 1e3);
      a_cores.add(a.heavy_cpu / a.heavy);
      a_cpu_ms.add(a.heavy_cpu / f.heavy_blocks * 1e3);
      if (b.heavy_cpu >= 0) b_cpu_ms.add(b.heavy_cpu / b.heavy_blocks * 1e3);
      checks_ms.add(static_cast<double>(heavy_inputs) * c / f.heavy_blocks * 1e3);
      if (b.heavy_cpu >= 0) b_cores.add(b.heavy_cpu / b.heavy);
      if (b.heavy_busiest >= 0) b_busiest.add(100 * b.heavy_busiest / b.heavy);
      if (b.heavy_waiting >= 0) b_waiting.add(b.heavy_waiting / b.heavy);
      a_waiting.add(a.heavy_waiting / a.heavy);
      heavy_ratio.add(b.heavy / a.heavy);
      check.add(c * 1e6);
      pow.add(h * 1e6);
      limit.add(l);
      all_limit.add(l_all);
      a_limit_ratio.add(a.heavy / l);
      b_limit_ratio.add(b.heavy / b_l);
      b_all_limit_ratio.add(b.blocks / l_all);
    }
    std::fflush(stdout);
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
  std::printf("| peak memory | %s | %s | |\n", a_peak.text("%.0f MB").c_str(), b_peak.text("%.0f MB").c_str());
  if (heavy) {
    std::printf("| the %u full blocks (%llu signed inputs) | %s | %s | %s |\n", f.heavy_blocks,
                static_cast<unsigned long long>(heavy_inputs), a_heavy.text("%.2f s").c_str(),
                b_heavy.text("%.2f s").c_str(), heavy_ratio.text("%.2f").c_str());
    std::printf("| per full block | %s | %s | |\n", a_block_ms.text("%.1f ms").c_str(), b_block_ms.text("%.1f ms").c_str());
    std::printf("| busy cores over the full blocks (processor time / wall time, of %u) | %s | %s | |\n", processors,
                a_cores.text("%.1f").c_str(), b_cores.text("%.1f").c_str());
    std::printf("| processor time per full block (all threads) | %s | %s | |\n", a_cpu_ms.text("%.0f ms").c_str(),
                b_cpu_ms.text("%.0f ms").c_str());
    std::printf("| of which the signature checks (inputs x one check / blocks) | %s | | |\n",
                checks_ms.text("%.0f ms").c_str());
    std::printf("| B's busiest thread over the full blocks (processor time / wall time) | | %s | |\n",
                b_busiest.text("%.0f %%").c_str());
    std::printf("| threads runnable but waiting for a processor (run-queue time / wall time) | %s | %s | |\n",
                a_waiting.text("%.2f").c_str(), b_waiting.text("%.2f").c_str());
    std::printf("| one signature check (bench_mldsa BM_Verify) | %s | | |\n", check.text("%.0f us").c_str());
    std::printf("| one proof-of-work hash (bench_pow BM_PowHashReused/1) | %s | | |\n", pow.text("%.0f us").c_str());
    std::printf("| limit of the full blocks: (inputs x one check + headers x one hash) / %u | %s | | |\n", processors,
                limit.text("%.3f s").c_str());
    std::printf("| full blocks / limit | %s | %s | |\n", a_limit_ratio.text("%.2f").c_str(), b_limit_ratio.text("%.2f").c_str());
    std::printf("| limit of the whole sync (all %llu inputs and %u headers) | %s | | |\n",
                static_cast<unsigned long long>(all_inputs), n, all_limit.text("%.3f s").c_str());
    std::printf("| whole sync, from B's start, / its limit | | %s | |\n", b_all_limit_ratio.text("%.2f").c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--child" && args[1] == "anchor")
    run_anchor(args[2], args[3], std::strtoull(args[4].c_str(), nullptr, 10));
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
