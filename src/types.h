// The ledger's records and their byte encodings: hashes, outpoints, inputs, outputs, witnesses,
// transactions, block headers, blocks and coins; their identifiers and merkle root; amounts and
// their text forms; the wall clock in seconds.
//
// Every decoder reads from a ByteReader and fails with a DecodeError; the whole-value decoders
// (from_bytes) also refuse bytes left over. All values are plain copyable data.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/result.h"
#include "src/ser.h"

namespace fenk {

// A 32-byte hash: block hash, txid, wtxid, merkle root, signature digest. All zeros is the null hash.
// Ordered and compared bytewise in stored order.
struct Hash256 {
  static constexpr size_t kSize = 32;
  std::array<uint8_t, kSize> bytes{};

  bool is_null() const;
  const uint8_t* data() const { return bytes.data(); }
  uint8_t* data() { return bytes.data(); }
  static constexpr size_t size() { return kSize; }
  ByteSpan span() const { return ByteSpan(bytes); }
  operator ByteSpan() const { return span(); }

  // Appends the 64 lower-case hexadecimal digits of bytes 31 down to 0 to `sink`.
  void to_hex(std::string& sink) const;
  // The 64-digit text form (bytes in reverse order).
  std::string to_hex() const;
  // Parses exactly 64 hexadecimal digits of either case, reversing the byte order; nothing for
  // any other text.
  static std::optional<Hash256> from_hex(std::string_view text);
  // The hash whose stored bytes are `b`.
  static Hash256 from_bytes(std::span<const uint8_t, kSize> b);

  friend bool operator==(const Hash256&, const Hash256&) = default;
  friend auto operator<=>(const Hash256&, const Hash256&) = default;
};

// A count of base units: 100,000,000 to the coin.
using Amount = uint64_t;
inline constexpr Amount kCoin = 100'000'000;
// No amount a user types, and no output value or sum, exceeds this.
inline constexpr Amount kMaxMoney = 1'000'000'000'000'000;

// The output an input spends. The null outpoint (null txid, index 0xFFFFFFFF) is a coinbase's.
struct OutPoint {
  static constexpr uint32_t kNullIndex = 0xFFFFFFFF;
  Hash256 txid;
  uint32_t index = 0;

  static OutPoint null() { return OutPoint{Hash256{}, kNullIndex}; }
  bool is_null() const { return index == kNullIndex && txid.is_null(); }
  friend bool operator==(const OutPoint&, const OutPoint&) = default;
  friend auto operator<=>(const OutPoint&, const OutPoint&) = default;
};

struct TxIn {
  static constexpr uint32_t kSequenceFinal = 0xFFFFFFFF;
  OutPoint prevout;
  uint32_t sequence = kSequenceFinal;
  friend bool operator==(const TxIn&, const TxIn&) = default;
};

struct TxOut {
  static constexpr size_t kMaxProgram = 64;  // longest program the encoding allows
  Amount value = 0;
  uint8_t version = 0;  // 0: the program is a key hash of a public key
  Bytes program;

  // Appends value, version and the program as a byte string.
  void encode(Bytes& out) const;
  // Reads value, version and a program of at most kMaxProgram bytes.
  static DecodeResult<TxOut> decode(ByteReader& r);
  friend bool operator==(const TxOut&, const TxOut&) = default;
};

// What unlocks one input. A coinbase's has an empty public key and free data as its signature.
struct Witness {
  static constexpr size_t kMaxPart = 4'000'000;  // longest public key or signature in the encoding
  Bytes public_key;
  Bytes signature;
  friend bool operator==(const Witness&, const Witness&) = default;
};

struct Transaction {
  // Smallest encoded sizes that bound the counts a decoder accepts.
  static constexpr size_t kMinSize = 10;        // version, two zero counts, lock time
  static constexpr size_t kMinInputSize = 42;   // outpoint, sequence, two empty witness strings
  static constexpr size_t kMinOutputSize = 10;  // value, version, empty program

  uint32_t version = 0;
  std::vector<TxIn> inputs;
  std::vector<TxOut> outputs;
  std::vector<Witness> witnesses;  // one per input, in input order
  uint32_t lock_time = 0;

  // Appends the encoding without witnesses (what the txid covers).
  void encode_base(Bytes& out) const;
  // Appends the full encoding: the base encoding, then each witness's public key and signature.
  // Writes whatever witnesses the value holds, without checking their number.
  void encode(Bytes& out) const;
  // The full encoding; its length is the transaction's size.
  Bytes to_bytes() const;
  // What to_bytes().size() would be, from the parts' lengths alone (nothing is encoded).
  size_t encoded_size() const;
  // Reads one transaction in full encoding, with one witness per input; leaves the rest.
  static DecodeResult<Transaction> decode(ByteReader& r);
  // Decodes the whole slice; bytes left over are "trailing data".
  static DecodeResult<Transaction> from_bytes(ByteSpan bytes);

  // Exactly one input, spending the null outpoint. Nothing else is looked at.
  bool is_coinbase() const;
  // The "fenk/txid" tagged hash of the base encoding; witnesses do not affect it.
  Hash256 txid() const;
  // The "fenk/wtxid" tagged hash of the full encoding.
  Hash256 wtxid() const;
  // The signature base shared by all inputs: "fenk/sighash-base" over the chain id (the network's
  // genesis hash), the txid and the spent outputs (one per input, in input order).
  Hash256 sighash_base(const Hash256& chain_id, std::span<const TxOut> spent_outputs) const;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

struct BlockHeader {
  static constexpr size_t kSize = 88;

  uint32_t version = 0;
  Hash256 prev;
  Hash256 merkle_root;
  uint64_t time = 0;  // seconds since 1970
  uint32_t bits = 0;  // compact target
  uint64_t nonce = 0;

  // The 88-byte encoding: the input of the block hash and of the proof-of-work hash.
  std::array<uint8_t, kSize> to_bytes() const;
  // Appends the 88-byte encoding.
  void encode(Bytes& out) const;
  // Reads 88 bytes; "unexpected end of data" when fewer remain.
  static DecodeResult<BlockHeader> decode(ByteReader& r);
  // The double SHA-256 of the 88-byte encoding.
  Hash256 block_hash() const;

  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

struct Block {
  BlockHeader header;
  std::vector<Transaction> transactions;  // the first is the coinbase

  // Appends the header, the transaction count and each transaction's full encoding.
  void encode(Bytes& out) const;
  Bytes to_bytes() const;
  // What to_bytes().size() would be, from the parts' lengths alone (nothing is encoded).
  size_t encoded_size() const;
  static DecodeResult<Block> decode(ByteReader& r);
  // Decodes the whole slice; bytes left over are "trailing data".
  static DecodeResult<Block> from_bytes(ByteSpan bytes);

  friend bool operator==(const Block&, const Block&) = default;
};

// An unspent output as the chain keeps it.
struct Coin {
  static constexpr size_t kFixedSize = 14;  // height, coinbase flag, value, version

  TxOut output;
  uint32_t height = 0;  // height of the block that created it
  bool coinbase = false;

  // Appends height, coinbase byte (1 or 0), value, version and the program.
  void encode(Bytes& out) const;
  Bytes to_bytes() const;
  // Any non-zero coinbase byte reads as true.
  static DecodeResult<Coin> decode(ByteReader& r);
  // Decodes the whole slice; bytes left over are "trailing data".
  static DecodeResult<Coin> from_bytes(ByteSpan bytes);

  friend bool operator==(const Coin&, const Coin&) = default;
};

namespace types {

// The merkle leaf of one transaction: "fenk/leaf" over its txid then its wtxid.
Hash256 merkle_leaf(const Hash256& txid, const Hash256& wtxid);
// The merkle leaf of each transaction, in order.
std::vector<Hash256> merkle_leaves(std::span<const Transaction> txs);
// One tree level: full pairs become "fenk/node" of left then right; a last odd hash is carried up.
std::vector<Hash256> merkle_level(std::span<const Hash256> hashes);
// The merkle root of the transactions; the null hash for none, the leaf itself for one.
Hash256 merkle_root(std::span<const Transaction> txs);

// Reads an amount typed by a user, e.g. "1,234.5"; the error is a finished sentence to show.
Result<Amount, std::string> parse_amount(std::string_view text);
// The display text: whole coins with "," between groups of three digits, ".", and 2 to 8 decimals.
// Accepts every 64-bit value.
std::string format_amount(Amount units);

// The length in bytes of the Unicode White_Space code point (UTF-8) that `text` starts with; 0 when
// it starts with none.
size_t white_space_prefix(std::string_view text);

// The text without the Unicode White_Space code points (UTF-8) at either end.
// The returned view points into `text`.
std::string_view trim_white_space(std::string_view text);

// Wall-clock seconds since 1970-01-01 00:00 UTC; 0 when the clock reads a time before 1970.
uint64_t unix_time_now();

}  // namespace types
}  // namespace fenk
