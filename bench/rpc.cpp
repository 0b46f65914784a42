// One `sendrawtransaction` of a 137-input signed transaction (about 995,000 bytes, 2 MB of hexadecimal
// digits) on the command port's road: the HTTP request fed to the parser in the server's 64 KiB reads,
// the JSON body read, the digits decoded, the transaction decoded and accepted by the node, the reply
// written. Beside it, the transaction's 137 signature checks alone on the same worker pool (the part
// of the road that runs in parallel), and each stage alone. x_sig is the road over the checks as
// measured; x_ideal over 137 single-thread checks divided by the processor count (the bound on an idle
// machine).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/chain_setup.h"
#include "src/chain.h"
#include "src/chain_checks.h"
#include "src/crypto.h"
#include "src/lib/http.h"
#include "src/lib/json_value.h"
#include "src/lib/worker_pool.h"
#include "src/node.h"
#include "src/params.h"
#include "src/rpc.h"
#include "src/ser.h"

namespace {

using namespace fenk;
using bench::fail;

constexpr size_t kInputs = 137;
constexpr Amount kCoinValue = 10'000'000;
constexpr Amount kFee = 2'000'000;
constexpr size_t kReadSize = 64 * 1024;  // what the server reads from a socket at a time

const KeyPair& key() {
  static const std::array<uint8_t, crypto::kWalletSeedSize> seed{0x13, 0x7a};
  static const KeyPair kp = crypto::derive_keypair(seed, 0);
  return kp;
}

TxOut pay_to_key(Amount value) {
  const auto program = crypto::key_program(key().public_key());
  return TxOut{value, 0, Bytes(program.begin(), program.end())};
}

// A node without threads over a regtest chain that holds kInputs confirmed coins of one key, and the
// signed transaction that spends them all.
struct Fixture {
  std::shared_ptr<Node> node;
  Transaction tx;
  std::vector<TxOut> spent;
  Hash256 txid;
  std::string request;  // the whole HTTP request

  Fixture() {
    const Params params = Params::regtest();
    auto chain = bench::open_chain(bench::bench_dir() / "chain.db", nullptr);
    bench::Maker maker(params, chain->tip_entry(), chain->tip_hash());
    // Block 1 pays an output anyone may spend; once it is mature, one transaction splits it into the coins.
    const Block first = maker.next({}, 0);
    bench::submit(*chain, first);
    for (uint64_t i = 0; i < chain::kCoinbaseMaturity; ++i) bench::submit(*chain, maker.next({}, 0));
    Transaction split;
    split.version = 1;
    split.inputs.push_back(TxIn{OutPoint{first.transactions[0].txid(), 0}});
    split.witnesses.push_back(Witness{});
    for (size_t i = 0; i < kInputs; ++i) split.outputs.push_back(pay_to_key(kCoinValue));
    const Hash256 split_id = split.txid();
    const Amount split_fee = first.transactions[0].outputs[0].value - kCoinValue * kInputs;
    bench::submit(*chain, maker.next({split}, split_fee));

    tx.version = 1;
    for (size_t i = 0; i < kInputs; ++i) {
      tx.inputs.push_back(TxIn{OutPoint{split_id, static_cast<uint32_t>(i)}});
      spent.push_back(pay_to_key(kCoinValue));
    }
    tx.outputs.push_back(pay_to_key(kCoinValue * kInputs - kFee));
    bench::sign_inputs(tx, params.genesis_hash, spent, [](size_t) -> const KeyPair& { return key(); });
    txid = tx.txid();

    const std::string body =
        R"({"method":"sendrawtransaction","params":[")" + ser::hex_string(tx.to_bytes()) + R"("]})";
    request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer 0123\r\nContent-Type: application/json\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    NodeParts parts;
    parts.params = params;
    parts.data_dir = bench::bench_dir();
    parts.chain = std::move(chain);
    parts.connect_only = true;
    node = std::make_shared<Node>(std::move(parts));
  }

  // Takes the transaction out of the pool again, and its checks out of the cache, so every round is alike.
  void reset() {
    auto c = node->chain.lock();
    if (!c->mempool.remove(txid)) fail("the transaction is not in the pool");
    c->sig_cache.clear();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

SecretBuffer parse_http(const std::string& request) {
  http::RequestParser parser;
  const auto* bytes = reinterpret_cast<const uint8_t*>(request.data());
  for (size_t at = 0; at < request.size(); at += kReadSize) {
    const auto state = parser.feed(std::span<const uint8_t>(bytes + at, std::min(kReadSize, request.size() - at)));
    if (at == 0 && state == http::RequestParser::State::Body) parser.reserve_body();  // as the server does once admitted
  }
  if (parser.state() != http::RequestParser::State::Complete) fail("the request did not parse");
  return parser.body();
}

// The transaction's signature checks alone, one item per input on the node's worker pool.
bool check_signatures(const Fixture& f) {
  const Hash256 base = f.tx.sighash_base(Params::regtest().genesis_hash, f.spent);
  return WorkerPool::process().parallel_for(f.tx.inputs.size(), [&](size_t i) {
    return chain::verify_input(base, static_cast<uint32_t>(i), f.tx.witnesses[i], f.spent[i]).ok();
  });
}

// Milliseconds of real time of the signature checks: the median of 7 rounds.
double signature_millis_now(const Fixture& f) {
  std::vector<double> rounds;
  for (int r = 0; r < 7; ++r) {
    const uint64_t start = platform::monotonic_nanos();
    if (!check_signatures(f)) fail("a good signature fails");
    rounds.push_back(static_cast<double>(platform::monotonic_nanos() - start) / 1e6);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[3];
}

// Microseconds of one signature check on this thread: the median of 9 rounds of 16.
double verify_micros_now(const Fixture& f) {
  const Hash256 base = f.tx.sighash_base(Params::regtest().genesis_hash, f.spent);
  std::vector<double> rounds;
  for (int r = 0; r < 9; ++r) {
    const uint64_t start = platform::monotonic_nanos();
    for (uint32_t i = 0; i < 16; ++i) {
      if (!chain::verify_input(base, i, f.tx.witnesses[i], f.spent[i]).ok()) fail("a good signature fails");
    }
    rounds.push_back(static_cast<double>(platform::monotonic_nanos() - start) / 1e3 / 16);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[4];
}

void BM_SendRawTransaction(benchmark::State& state) {
  Fixture& f = fixture();
  const rpc::Dispatcher dispatcher = [&f](std::string_view method, const rpc::ParamList& params) {
    return rpc::dispatch(f.node, method, params);
  };
  const std::string want = "\"" + f.txid.to_hex() + "\"";
  const double sig_before = signature_millis_now(f);
  const double v_before = verify_micros_now(f);
  double total_ms = 0;
  for (auto _ : state) {
    const uint64_t start = platform::monotonic_nanos();
    const SecretBuffer reply = rpc::answer(parse_http(f.request), dispatcher);
    total_ms += static_cast<double>(platform::monotonic_nanos() - start) / 1e6;
    if (reply.view().find(want) == std::string_view::npos) fail("unexpected reply: " + std::string(reply.view()));
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
  const double sig = (sig_before + signature_millis_now(f)) / 2;
  // The checks' parallel time on an idle machine: kInputs checks spread over every processor.
  const double ideal = kInputs * (v_before + verify_micros_now(f)) / 2 / 1e3 / WorkerPool::process().size();
  const double each = total_ms / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.request.size()));
  state.counters["bytes"] = static_cast<double>(f.tx.encoded_size());
  state.counters["sig_ms"] = sig;
  state.counters["x_sig"] = each / sig;
  state.counters["ideal_ms"] = ideal;
  state.counters["x_ideal"] = each / ideal;
}
BENCHMARK(BM_SendRawTransaction)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SignatureChecks(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    if (!check_signatures(f)) fail("a good signature fails");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kInputs));
}
BENCHMARK(BM_SignatureChecks)->UseRealTime()->Unit(benchmark::kMillisecond);

// The stages one by one, each on what the one before gives.
void BM_StageHttp(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(parse_http(f.request));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.request.size()));
}
BENCHMARK(BM_StageHttp)->Unit(benchmark::kMillisecond);

void BM_StageJson(benchmark::State& state) {
  const SecretBuffer body = parse_http(fixture().request);
  for (auto _ : state) {
    auto value = json::parse_value(body.span(), json::RepeatedKeys::KeepLast);
    if (!value.ok()) fail("the body did not parse");
    const rpc::ParamList params = rpc::params_to_strings((*value)["params"]);
    benchmark::DoNotOptimize(params.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_StageJson)->Unit(benchmark::kMillisecond);

void BM_StageHexDecode(benchmark::State& state) {
  const std::string text = ser::hex_string(fixture().tx.to_bytes());
  Bytes out(text.size() / 2);
  for (auto _ : state) {
    if (!ser::hex_decode(text, out)) fail("not hexadecimal");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StageHexDecode)->Unit(benchmark::kMillisecond);

void BM_StageHexEncode(benchmark::State& state) {
  const Bytes bytes = fixture().tx.to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(ser::hex_string(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StageHexEncode)->Unit(benchmark::kMillisecond);

void BM_StageTxDecode(benchmark::State& state) {
  const Bytes bytes = fixture().tx.to_bytes();
  for (auto _ : state) {
    auto tx = Transaction::from_bytes(bytes);
    if (!tx.ok()) fail("the transaction did not decode");
    benchmark::DoNotOptimize(tx->inputs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StageTxDecode)->Unit(benchmark::kMillisecond);

void BM_StageAccept(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto accepted = f.node->submit_transaction(f.tx);
    if (!accepted.ok()) fail(accepted.error().to_string());
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StageAccept)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
