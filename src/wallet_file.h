// The records of wallet.dat (Data, StoredSeed, WalletTx) and their JSON text: the compact writer
// and the strict reader with its failure texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/lib/secret.h"
#include "src/result.h"
#include "src/ser.h"

namespace fenk {

// The wallet seed as stored: plain digits, or sealed under a passphrase.
struct StoredSeed {
  struct Plain {
    SecretString hex;  // the 32-byte seed as 64 hexadecimal digits
    friend bool operator==(const Plain&, const Plain&) = default;
  };
  struct Encrypted {
    std::string salt;   // hexadecimal digits of the Argon2id salt
    std::string nonce;  // hexadecimal digits of the 24-byte XChaCha20-Poly1305 nonce
    std::string data;   // hexadecimal digits of the sealed seed: ciphertext, then the 16-byte tag
    uint32_t mem_kib = 0;
    uint32_t passes = 0;
    friend bool operator==(const Encrypted&, const Encrypted&) = default;
  };
  std::variant<Plain, Encrypted> value;

  bool is_encrypted() const { return std::holds_alternative<Encrypted>(value); }
  friend bool operator==(const StoredSeed&, const StoredSeed&) = default;
};

// One wallet transaction.
struct WalletTx {
  std::string raw;                // full encoding, witnesses included, in hexadecimal digits
  std::optional<uint32_t> height; // block height; none while unconfirmed
  uint64_t time = 0;              // unix seconds when the wallet recorded it
  std::optional<uint64_t> fee;    // known for the wallet's own payments
  bool dead = false;              // the memory pool refused it
  std::string note;
  friend bool operator==(const WalletTx&, const WalletTx&) = default;
};

// The document of wallet.dat. Fields in the order the writer emits them.
struct Data {
  static constexpr uint32_t kFormat = 3;

  uint32_t format = 0;
  std::string network;
  StoredSeed seed;
  std::vector<std::string> programs;  // entry i: the program of key index i, 56 hexadecimal digits
  uint32_t next = 0;                  // lowest key index not yet handed out
  uint32_t receive = 0;               // key index of the receive address handed out last
  std::map<uint32_t, std::string> labels;
  std::map<std::string, std::string> contacts;
  std::vector<std::pair<uint32_t, std::string>> trail;  // (height, block hash text), oldest first
  std::map<std::string, WalletTx> txs;                  // by txid text

  // An empty record, to be filled by the reader.
  Data() = default;
  // A new wallet of `network` with a plain seed: format 3, "next" 2, "receive" 1, labels "Mining"
  // (0) and "Your address" (1). The seed is copied only into the seed's digits.
  Data(std::string_view network, const Seed& seed);

  friend bool operator==(const Data&, const Data&) = default;
};

namespace wallet {

// Appends the compact JSON text of `data` to `out`.
void write_data(const Data& data, SecretBuffer& out);
// Reads a whole file's bytes as a Data document, or a failure text ending in
// " at line {l} column {c}". The text never shows a string value of the document.
Result<Data, std::string> read_data(ByteSpan text);

}  // namespace wallet
}  // namespace fenk
