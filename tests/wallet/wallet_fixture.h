// Test surroundings of a wallet: an in-memory file layer that can fail any call or lose power, a
// random source giving a chosen seed, wallet files built once per test binary, and wallets opened
// over those files or in a temporary folder with a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/wallet.h"
#include "tests/common/manual_clock.h"
#include "tests/wallet/temp_folder.h"

namespace fenk::testing {

// Files in memory. Each file keeps what was written and what a flush made durable; names made or
// moved become durable when their folder is flushed. A chosen kind of call can be made to fail, and
// from a chosen call on every call fails as after a power loss.
class MemoryFiles final : public WalletFiles {
 public:
  enum class Call { Read, Create, Write, Sync, Close, Rename, SyncFolder, Id };
  struct Node {
    std::string current;
    std::string durable;
  };

  // Set to fail every call of this kind with `fail_text`.
  std::optional<Call> fail_call;
  std::string fail_text = "Input/output error";
  // Calls made so far, and the call (counted from 0) at which the power goes.
  size_t calls = 0;
  std::optional<size_t> power_loss_at;

  std::map<std::string, std::shared_ptr<Node>> names;
  std::map<std::string, std::shared_ptr<Node>> durable_names;

  // Puts a file in place as if it had been there, flushed, for a long time.
  void put(const std::filesystem::path& path, std::string content) {
    auto node = std::make_shared<Node>(Node{content, content});
    names[key(path)] = node;
    durable_names[key(path)] = node;
  }
  bool exists(const std::filesystem::path& path) const { return names.count(key(path)) != 0; }
  std::string content(const std::filesystem::path& path) const {
    auto it = names.find(key(path));
    return it == names.end() ? std::string() : it->second->current;
  }
  // What a machine would find after the power went now: only durable names and bytes.
  std::unique_ptr<MemoryFiles> after_power_loss() const {
    auto image = std::make_unique<MemoryFiles>();
    for (const auto& [name, node] : durable_names) image->put(name, node->durable);
    return image;
  }

  platform::FileResult<void> read_all(const std::filesystem::path& path, SecretBuffer& out) override {
    if (auto e = step(Call::Read)) return Err{*e};
    auto it = names.find(key(path));
    if (it == names.end()) return Err{platform::FileError{true, "No such file or directory"}};
    out.clear();
    out.append(it->second->current);
    return {};
  }

  platform::FileResult<std::unique_ptr<Output>> create(const std::filesystem::path& path) override {
    if (auto e = step(Call::Create)) return Err{*e};
    auto& node = names[key(path)];
    if (!node) node = std::make_shared<Node>();
    node->current.clear();
    return std::unique_ptr<Output>(std::make_unique<MemoryOutput>(*this, node));
  }

  platform::FileResult<std::unique_ptr<Output>> open_private(const std::filesystem::path& path) override {
    if (auto e = step(Call::Create)) return Err{*e};
    auto& node = names[key(path)];
    if (!node) node = std::make_shared<Node>();
    return std::unique_ptr<Output>(std::make_unique<MemoryOutput>(*this, node));
  }

  platform::FileResult<std::unique_ptr<Output>> create_new(const std::filesystem::path& path) override {
    if (auto e = step(Call::Create)) return Err{*e};
    auto& node = names[key(path)];
    if (node) return Err{platform::FileError{false, "File exists"}};
    node = std::make_shared<Node>();
    return std::unique_ptr<Output>(std::make_unique<MemoryOutput>(*this, node));
  }

  platform::FileResult<platform::FileId> file_id(const std::filesystem::path& path) override {
    if (auto e = step(Call::Id)) return Err{*e};
    auto it = names.find(key(path));
    if (it == names.end()) return Err{platform::FileError{true, "No such file or directory"}};
    return id_of(*it->second);
  }

  platform::FileResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (auto e = step(Call::Rename)) return Err{*e};
    auto it = names.find(key(from));
    if (it == names.end()) return Err{platform::FileError{true, "No such file or directory"}};
    names[key(to)] = it->second;
    names.erase(key(from));
    return {};
  }

  platform::FileResult<void> sync_folder(const std::filesystem::path&) override {
    if (auto e = step(Call::SyncFolder)) return Err{*e};
    durable_names = names;
    return {};
  }

 private:
  class MemoryOutput final : public Output {
   public:
    MemoryOutput(MemoryFiles& files, std::shared_ptr<Node> node) : files_(files), node_(std::move(node)) {}
    platform::FileResult<void> write_all(ByteSpan bytes) override {
      if (auto e = files_.step(Call::Write)) return Err{*e};
      node_->current.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    }
    platform::FileResult<void> cut() override {
      if (auto e = files_.step(Call::Write)) return Err{*e};
      node_->current.clear();
      return {};
    }
    platform::FileResult<platform::FileId> id() override {
      if (auto e = files_.step(Call::Id)) return Err{*e};
      return id_of(*node_);
    }
    platform::FileResult<void> sync() override {
      if (auto e = files_.step(Call::Sync)) return Err{*e};
      node_->durable = node_->current;
      return {};
    }
    platform::FileResult<void> close() override {
      if (auto e = files_.step(Call::Close)) return Err{*e};
      return {};
    }

   private:
    MemoryFiles& files_;
    std::shared_ptr<Node> node_;
  };

  static std::string key(const std::filesystem::path& path) { return path.generic_string(); }
  static platform::FileId id_of(const Node& node) {
    return platform::FileId{1, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&node))};
  }

  std::optional<platform::FileError> step(Call call) {
    const size_t n = calls++;
    if (power_loss_at && n >= *power_loss_at) return platform::FileError{false, "power lost"};
    if (fail_call == call) return platform::FileError{false, fail_text};
    return std::nullopt;
  }
};

inline Seed seed_of(uint8_t first) {
  Seed s;
  for (size_t i = 0; i < s.size(); ++i) s.data()[i] = static_cast<uint8_t>(first + 3 * i);
  return s;
}

// A random source that gives the bytes of `seed`, or fails when `works` is false.
inline std::function<bool(std::span<uint8_t>)> random_giving(const Seed& seed, bool works = true) {
  return [seed, works](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = works ? seed.data()[i % seed.size()] : 0;
    return works;
  };
}

inline const std::filesystem::path& wallet_path() {
  static const std::filesystem::path p = std::filesystem::path("data") / "wallet.dat";
  return p;
}

inline std::string text_of(const Data& d) {
  SecretBuffer out;
  wallet::write_data(d, out);
  return std::string(out.view());
}

// The text of a saved main-network wallet of seed_of(1): a new record with 1,002 programs, as its
// first open saves it. The programs are stand-ins (deriving 1,002 keys in every test process would
// cost seconds); tests of derivation compare with wallet::derive_program themselves.
inline const std::string& opened_wallet_text() {
  static const std::string text = [] {
    Data d("main", seed_of(1));
    for (uint32_t i = 0; i < 1002; ++i) {
      const Hash256 h = crypto::sha256d(std::span(reinterpret_cast<const uint8_t*>(&i), sizeof i));
      Program p;
      std::copy_n(h.bytes.begin(), p.size(), p.begin());
      p.back() &= 0xF0;
      d.programs.push_back(ser::hex_string(p));
    }
    return text_of(d);
  }();
  return text;
}

inline Data opened_wallet_record() {
  auto d = wallet::read_data(ByteSpan(reinterpret_cast<const uint8_t*>(opened_wallet_text().data()),
                                      opened_wallet_text().size()));
  if (!d) ADD_FAILURE() << d.error();
  return std::move(d).value();
}

// The unix time the wallets' manual clocks start at.
inline constexpr uint64_t kClockStart = 1'700'000'000;

// Opens the wallet at `path` of the network `params` over `env`; a refusal fails the test.
inline Wallet open_or_fail(const std::filesystem::path& path, const Params& params, const WalletEnv& env) {
  auto w = Wallet::open(path, params, env);
  if (!w) ADD_FAILURE() << w.error();
  return std::move(w).value();
}

// The saved wallet of seed_of(1) (see opened_wallet_text) for the network `params`, over in-memory
// files, with a manual clock.
struct MemoryWallet {
  MemoryFiles files;
  ManualClock clock{kClockStart};
  Wallet wallet;

  explicit MemoryWallet(const Params& params = Params::main()) : wallet(open(params)) {}
  // The wallet of this record (its network set to that of `params`).
  MemoryWallet(const Params& params, Data record) : wallet(open(params, std::move(record))) {}

  WalletEnv env() {
    WalletEnv e;
    e.files = &files;
    e.clock = &clock;
    return e;
  }

  // A version-0 output of `value` to the wallet's key `index`.
  TxOut to_key(uint32_t index, Amount value = 0) const {
    const Program p = wallet::program_at(wallet.record.programs, index);
    return TxOut{value, 0, Bytes(p.begin(), p.end())};
  }

  // The record the wallet file now holds.
  Data saved() const {
    const std::string text = files.content(wallet_path());
    auto d = wallet::read_data(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!d) ADD_FAILURE() << d.error();
    return std::move(d).value();
  }

 private:
  Wallet open(const Params& params) {
    if (params.name == "main") {
      files.put(wallet_path(), opened_wallet_text());
      return open_or_fail(wallet_path(), params, env());
    }
    return open(params, opened_wallet_record());
  }
  Wallet open(const Params& params, Data record) {
    record.network = params.name;
    files.put(wallet_path(), text_of(record));
    return open_or_fail(wallet_path(), params, env());
  }
};

// The saved main-network wallet of seed_of(1) in a temporary folder, over the platform's files,
// with a manual clock.
struct DiskWallet {
  TempFolder dir;
  ManualClock clock{kClockStart};
  Wallet wallet;

  DiskWallet() : wallet(open()) {}

  std::filesystem::path wallet_file() const { return dir / "wallet.dat"; }

 private:
  Wallet open() {
    {
      std::ofstream out(wallet_file(), std::ios::binary | std::ios::trunc);
      out << opened_wallet_text();
    }
    WalletEnv env;
    env.clock = &clock;
    return open_or_fail(wallet_file(), Params::main(), env);
  }
};

}  // namespace fenk::testing
