// The wallet file reader on arbitrary bytes: no crash, and a document that reads writes back to a
// text that reads as the same record and writes the very same bytes again. A record that opens as a
// wallet (without deriving keys, which would make each run take seconds) also computes its balances,
// history and addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "src/wallet.h"
#include "src/wallet_file.h"

namespace {

// The fuzzer's bytes as the wallet file; writes go nowhere.
class InputFiles final : public fenk::WalletFiles {
 public:
  explicit InputFiles(fenk::ByteSpan bytes) : bytes_(bytes) {}

  fenk::platform::FileResult<void> read_all(const std::filesystem::path&, fenk::SecretBuffer& out) override {
    out.clear();
    out.append(bytes_);
    return {};
  }
  fenk::platform::FileResult<std::unique_ptr<Output>> create(const std::filesystem::path&) override { return sink(); }
  fenk::platform::FileResult<std::unique_ptr<Output>> open_private(const std::filesystem::path&) override {
    return sink();
  }
  fenk::platform::FileResult<std::unique_ptr<Output>> create_new(const std::filesystem::path&) override {
    return sink();
  }
  fenk::platform::FileResult<fenk::platform::FileId> file_id(const std::filesystem::path&) override {
    return fenk::platform::FileId{};
  }
  fenk::platform::FileResult<void> replace_file(const std::filesystem::path&, const std::filesystem::path&) override {
    return {};
  }
  fenk::platform::FileResult<void> sync_folder(const std::filesystem::path&) override { return {}; }

 private:
  class Sink final : public Output {
   public:
    fenk::platform::FileResult<void> write_all(fenk::ByteSpan) override { return {}; }
    fenk::platform::FileResult<void> cut() override { return {}; }
    fenk::platform::FileResult<void> sync() override { return {}; }
    fenk::platform::FileResult<void> close() override { return {}; }
    fenk::platform::FileResult<fenk::platform::FileId> id() override { return fenk::platform::FileId{0, 1}; }
  };
  static fenk::platform::FileResult<std::unique_ptr<Output>> sink() {
    return std::unique_ptr<Output>(std::make_unique<Sink>());
  }
  fenk::ByteSpan bytes_;
};

void open_and_compute(const fenk::Data& record, fenk::ByteSpan bytes) {
  // Opening derives keys when the pool runs short of a plain seed's "next": too slow to fuzz.
  if (!record.seed.is_encrypted() && (record.format == 2 || record.programs.size() < uint64_t{record.next} + 900))
    return;
  fenk::Params params = record.network == "test" ? fenk::Params::test()
                        : record.network == "regtest" ? fenk::Params::regtest()
                                                      : fenk::Params::main();
  InputFiles files(bytes);
  fenk::WalletEnv env;
  env.files = &files;
  auto wallet = fenk::Wallet::open("wallet.dat", params, env);
  if (!wallet.ok()) return;
  for (const uint32_t tip : {0u, 1000u, std::numeric_limits<uint32_t>::max()}) {
    (void)wallet->balances(tip);
    for (const fenk::HistoryEntry& row : wallet->history(tip)) (void)row.serialize();
  }
  (void)wallet->addresses();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto read = fenk::wallet::read_data(fenk::ByteSpan(data, size));
  if (!read.ok()) {
    if (read.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  fenk::SecretBuffer text;
  fenk::wallet::write_data(*read, text);
  const auto again = fenk::wallet::read_data(text.span());
  if (!again.ok() || !(*again == *read)) std::abort();
  fenk::SecretBuffer text2;
  fenk::wallet::write_data(*again, text2);
  if (text2.view() != text.view()) std::abort();
  open_and_compute(*read, fenk::ByteSpan(data, size));
  return 0;
}
