// Wallet: the file's JSON read and written for 1,000 one-input transactions (ML-DSA-87-sized
// witnesses) against nlohmann-json parsing the same bytes; a 1,000-key top-up on the process pool
// against one thread; an unlock at the written costs against a bare argon2id_hash_raw; history and
// balances of a 10,000-transaction wallet; following a regtest chain of 1,000 blocks.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

#include "src/chain.h"
#include "src/crypto.h"
#include "src/lib/worker_pool.h"
#include "src/wallet.h"
#include "bench/chain_setup.h"

namespace fenk {
namespace {

Seed bench_seed() {
  Seed s;
  for (size_t i = 0; i < s.size(); ++i) s.data()[i] = static_cast<uint8_t>(i + 1);
  return s;
}

Data wallet_with_transactions(size_t count) {
  Data d("main", bench_seed());
  for (uint32_t i = 0; i < 1002; ++i) d.programs.push_back(std::string(56, "0123456789abcdef"[i % 16]));
  for (size_t i = 0; i < count; ++i) {
    Transaction tx;
    tx.version = 1;
    TxIn in;
    in.prevout.txid.bytes[0] = static_cast<uint8_t>(i);
    in.prevout.txid.bytes[1] = static_cast<uint8_t>(i >> 8);
    tx.inputs.push_back(in);
    tx.witnesses.push_back(Witness{Bytes(crypto::kPublicKeySize, 0x11), Bytes(crypto::kSignatureSize, 0x22)});
    tx.outputs.push_back(TxOut{5000, 0, Bytes(28, 0x33)});
    tx.outputs.push_back(TxOut{7000, 0, Bytes(28, 0x44)});
    WalletTx w;
    w.raw = ser::hex_string(tx.to_bytes());
    w.height = static_cast<uint32_t>(i);
    w.time = 1'700'000'000 + i;
    d.txs[tx.txid().to_hex()] = w;
  }
  return d;
}

const SecretBuffer& file_text() {
  static const SecretBuffer text = [] {
    SecretBuffer out;
    wallet::write_data(wallet_with_transactions(1000), out);
    return out;
  }();
  return text;
}

void BM_WalletRead1000Tx(benchmark::State& state) {
  const SecretBuffer& text = file_text();
  for (auto _ : state) {
    auto d = wallet::read_data(text.span());
    if (!d) state.SkipWithError(d.error().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WalletRead1000Tx)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse1000Tx(benchmark::State& state) {
  const SecretBuffer& text = file_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text.view());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse1000Tx)->Unit(benchmark::kMillisecond);

void BM_WalletWrite1000Tx(benchmark::State& state) {
  const Data d = wallet_with_transactions(1000);
  for (auto _ : state) {
    SecretBuffer out(128);
    wallet::write_data(d, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_text().size()));
}
BENCHMARK(BM_WalletWrite1000Tx)->Unit(benchmark::kMillisecond);

// A top-up from an empty list with "next" 0: indexes 0 to 999. Argument: threads (0: the process pool).
void BM_TopUp1000Keys(benchmark::State& state) {
  std::unique_ptr<WorkerPool> own;
  if (state.range(0) > 0) own = std::make_unique<WorkerPool>(static_cast<unsigned>(state.range(0)));
  WorkerPool& pool = own ? *own : WorkerPool::process();
  state.SetLabel(std::to_string(pool.size()) + " threads");
  for (auto _ : state) {
    Wallet w;
    w.record = Data("main", bench_seed());
    w.record.next = 0;
    w.env.pool = &pool;
    if (!w.top_up_keys(nullptr).ok() || w.record.programs.size() != 1000) state.SkipWithError("top-up failed");
  }
}
BENCHMARK(BM_TopUp1000Keys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Argument 0: the costs a new passphrase is sealed with; 1: 64 KiB and one pass, where the
// unlock's own work beside Argon2id (hex decoding, the AEAD open) would show.
uint32_t mem_kib(int64_t arg) { return arg == 0 ? 262144 : 64; }
uint32_t passes(int64_t arg) { return arg == 0 ? 3 : 1; }
const std::string kPassphrase = "correct horse battery staple";
const std::array<uint8_t, 16> kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<uint8_t, 24> kNonce = {7};

StoredSeed sealed_seed(uint32_t kib, uint32_t pass_count) {
  auto key = wallet::derive_seed_key(kPassphrase, kSalt, kib, pass_count);
  const Seed seed = bench_seed();
  std::array<uint8_t, 48> sealed{};
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, seed.data(), seed.size(), nullptr, 0, nullptr,
                                             kNonce.data(), key->data());
  return StoredSeed{StoredSeed::Encrypted{ser::hex_string(kSalt), ser::hex_string(kNonce), ser::hex_string(sealed),
                                          kib, pass_count}};
}

void BM_Unlock(benchmark::State& state) {
  const StoredSeed stored = sealed_seed(mem_kib(state.range(0)), passes(state.range(0)));
  for (auto _ : state) {
    auto seed = Wallet::unlock_seed(stored, kPassphrase);
    if (!seed) state.SkipWithError(seed.error().c_str());
  }
}
BENCHMARK(BM_Unlock)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unlock)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BareArgon2id(benchmark::State& state) {
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    if (argon2id_hash_raw(passes(state.range(0)), mem_kib(state.range(0)), 1, kPassphrase.data(), kPassphrase.size(), kSalt.data(), kSalt.size(),
                          out.data(), out.size()) != ARGON2_OK)
      state.SkipWithError("argon2id failed");
  }
}
BENCHMARK(BM_BareArgon2id)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareArgon2id)->Arg(1)->Unit(benchmark::kMicrosecond);

// Stand-in programs for 1,002 key indexes (deriving them would cost seconds per run).
std::vector<std::string> stand_in_programs() {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < 1002; ++i) {
    const Hash256 h = crypto::sha256d(std::span(reinterpret_cast<const uint8_t*>(&i), sizeof i));
    Program p;
    std::copy_n(h.bytes.begin(), p.size(), p.begin());
    p.back() &= 0xF0;
    out.push_back(ser::hex_string(p));
  }
  return out;
}

TxOut wallet_output(const std::vector<std::string>& programs, uint32_t index, Amount value) {
  Bytes program(Address::kProgramSize);
  if (!ser::hex_decode(programs[index], program)) bench::fail("stand-in program");
  return TxOut{value, 0, std::move(program)};
}

// A main-network wallet opened in memory (tables built, nothing written) holding 10,000
// transactions: a chain of payments, each spending the change of the one before (to another key
// and to a foreign program), every tenth unconfirmed, and received payments between them.
Wallet wallet_of_10000() {
  Wallet w;
  w.record = Data("main", bench_seed());
  w.record.programs = stand_in_programs();
  w.hrp = "fenk";
  w.genesis = Params::main().genesis_hash;
  Hash256 previous;
  for (uint32_t i = 0; i < 10'000; ++i) {
    Transaction tx;
    tx.version = 1;
    TxIn in;
    if (i % 2 == 0 && i > 0) {
      in.prevout = OutPoint{previous, 0};
    } else {
      in.prevout.txid.bytes[0] = static_cast<uint8_t>(i);
      in.prevout.txid.bytes[1] = static_cast<uint8_t>(i >> 8);
    }
    tx.inputs.push_back(in);
    tx.witnesses.push_back(Witness{Bytes(crypto::kPublicKeySize, 0x11), Bytes(crypto::kSignatureSize, 0x22)});
    tx.outputs.push_back(wallet_output(w.record.programs, i % 1000, 1'000'000));
    tx.outputs.push_back(TxOut{5'000, 0, Bytes(28, 0x33)});
    WalletTx entry;
    entry.raw = ser::hex_string(tx.to_bytes());
    if (i % 10 != 9) entry.height = i;
    entry.time = 1'700'000'000 + i;
    previous = tx.txid();
    w.record.txs[previous.to_hex()] = entry;
  }
  if (auto r = w.check_after_load(); !r) bench::fail(r.error());
  return w;
}

void BM_History10000Tx(benchmark::State& state) {
  const Wallet w = wallet_of_10000();
  for (auto _ : state) {
    auto rows = w.history(10'000);
    if (rows.size() != 10'000) state.SkipWithError("rows missing");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_History10000Tx)->Unit(benchmark::kMillisecond);

void BM_Balances10000Tx(benchmark::State& state) {
  const Wallet w = wallet_of_10000();
  for (auto _ : state) {
    const Balances b = w.balances(10'000);
    if (b.balance == 0) state.SkipWithError("no balance");
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_Balances10000Tx)->Unit(benchmark::kMillisecond);

// A regtest chain of 1,000 blocks after the genesis block, each coinbase paying key 0 or 1 of the
// stand-in programs, built once.
Chain& thousand_blocks() {
  static const std::unique_ptr<Chain> chain = [] {
    auto c = bench::open_chain(bench::bench_dir() / "wallet-sync.db", nullptr);
    const std::vector<std::string> programs = stand_in_programs();
    bench::Maker maker(c->params(), c->tip_entry(), c->tip_hash());
    for (uint32_t i = 0; i < 1'000; ++i) bench::submit(*c, maker.next({}, 0, wallet_output(programs, i % 2, 0)));
    return c;
  }();
  return *chain;
}

// A fresh wallet following the chain from the genesis block to the tip: 1,001 blocks read, decoded
// and scanned, 1,000 coinbases recorded.
void BM_Sync1000Blocks(benchmark::State& state) {
  Chain& chain = thousand_blocks();
  for (auto _ : state) {
    state.PauseTiming();
    Wallet w;
    w.record = Data("regtest", bench_seed());
    w.record.programs = stand_in_programs();
    w.hrp = "rfenk";
    w.genesis = chain.params().genesis_hash;
    if (auto r = w.check_after_load(); !r) bench::fail(r.error());
    state.ResumeTiming();
    auto r = w.sync(chain, 1'001);
    if (!r.ok() || !*r || w.record.txs.size() != 1'000) state.SkipWithError("sync did not reach the tip");
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(1'001.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sync1000Blocks)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace fenk
