/*
 * Encodes, decodes and hashes the ledger's records, builds the Merkle root of a block's
 * transactions, and converts amounts to and from text. An encode writes the fields in the order
 * its decode reads them, and encoded_size adds up the same layout without writing it, so a change
 * of layout must be made in all of them. The decode methods leave later bytes to the enclosing
 * record, while from_bytes refuses leftovers. A transaction has two hashes, one without its
 * witnesses and one with them, and a Merkle leaf covers both. Amounts are handled in integers
 * throughout, with overflow checked before the arithmetic.
 */
#include "src/types.h"

#include <algorithm>

#include "src/crypto.h"
#include "src/platform/clock.h"

namespace fenk {

namespace {

constexpr DecodeError kUnexpectedEnd{DecodeError::Kind::UnexpectedEnd};
constexpr DecodeError kTrailingData{DecodeError::Kind::TrailingData};

DecodeResult<Hash256> read_hash(ByteReader& r) {
  Hash256 h;
  TOLV_TRY(r.read_into(h.bytes));
  return h;
}

// Runs a record decoder over the whole slice and refuses bytes left over.
template <class T>
DecodeResult<T> decode_whole(ByteSpan bytes) {
  ByteReader r(bytes);
  TOLV_TRY_ASSIGN(T value, T::decode(r));
  if (!r.empty()) return Err{kTrailingData};
  return value;
}

}  // namespace

// ---- Hash256 ------------------------------------------------------------------------------------

bool Hash256::is_null() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// The text shows the bytes in reverse, last stored byte first, and from_hex turns them back. The
// binary encodings use the stored order, so the digits of an encoded record do not contain this
// text.
void Hash256::to_hex(std::string& sink) const {
  std::array<uint8_t, kSize> reversed;
  std::reverse_copy(bytes.begin(), bytes.end(), reversed.begin());
  // The digits go after whatever the sink already holds; its old length marks where they start.
  const size_t at = sink.size();
  sink.resize(at + 2 * kSize);
  ser::hex_encode(reversed, std::span(sink).subspan(at));
}

std::string Hash256::to_hex() const {
  std::string s;
  s.reserve(2 * kSize);
  to_hex(s);
  return s;
}

std::optional<Hash256> Hash256::from_hex(std::string_view text) {
  std::array<uint8_t, kSize> raw;
  if (!ser::hex_decode(text, raw)) return std::nullopt;
  Hash256 h;
  std::reverse_copy(raw.begin(), raw.end(), h.bytes.begin());
  return h;
}

Hash256 Hash256::from_bytes(std::span<const uint8_t, kSize> b) {
  Hash256 h;
  std::copy(b.begin(), b.end(), h.bytes.begin());
  return h;
}

// ---- outputs and transactions -------------------------------------------------------------------

void TxOut::encode(Bytes& out) const {
  ser::write_u64(out, value);
  ser::write_u8(out, version);
  ser::write_bytes(out, program);
}

DecodeResult<TxOut> TxOut::decode(ByteReader& r) {
  TxOut o;
  TOLV_TRY_ASSIGN(o.value, r.read_u64());
  TOLV_TRY_ASSIGN(o.version, r.read_u8());
  // The program is limited in length here, but any version byte is accepted, so code that uses the
  // version must handle all 256 values.
  TOLV_TRY_ASSIGN(o.program, ser::read_bytes(r, kMaxProgram));
  return o;
}

// Writes everything except the witnesses. Since txid hashes exactly these bytes, adding or
// replacing a signature leaves the txid as it was.
void Transaction::encode_base(Bytes& out) const {
  ser::write_u32(out, version);
  ser::write_compact_size(out, inputs.size());
  for (const TxIn& in : inputs) {
    ser::write_raw(out, in.prevout.txid);
    ser::write_u32(out, in.prevout.index);
    ser::write_u32(out, in.sequence);
  }
  ser::write_compact_size(out, outputs.size());
  for (const TxOut& o : outputs) o.encode(out);
  ser::write_u32(out, lock_time);
}

// The witnesses follow without a count, because decode takes one for each input. There must be as
// many witnesses as inputs, or the bytes will not read back as the same transaction.
void Transaction::encode(Bytes& out) const {
  encode_base(out);
  for (const Witness& w : witnesses) {
    ser::write_bytes(out, w.public_key);
    ser::write_bytes(out, w.signature);
  }
}

Bytes Transaction::to_bytes() const {
  Bytes out;
  encode(out);
  return out;
}

// Each term matches a write in encode: 4 bytes for the version, 4 for lock_time, 8 + 1 for an
// output's value and version. A program of 20 bytes adds 21, its length taking one byte.
size_t Transaction::encoded_size() const {
  constexpr size_t kOutPointAndSequence = Hash256::kSize + 4 + 4;
  auto byte_string = [](const Bytes& b) { return ser::compact_size_len(b.size()) + b.size(); };
  size_t n = 4 + ser::compact_size_len(inputs.size()) + inputs.size() * kOutPointAndSequence;
  n += ser::compact_size_len(outputs.size());
  for (const TxOut& o : outputs) n += 8 + 1 + byte_string(o.program);
  n += 4;
  for (const Witness& w : witnesses) n += byte_string(w.public_key) + byte_string(w.signature);
  return n;
}

DecodeResult<Transaction> Transaction::decode(ByteReader& r) {
  Transaction tx;
  TOLV_TRY_ASSIGN(tx.version, r.read_u32());

  // The count is already bounded by the bytes left when the vector is resized, so a few bytes
  // claiming a huge list fail before any memory is taken for it.
  TOLV_TRY_ASSIGN(const uint64_t n_in, ser::read_count(r, kMinInputSize));
  tx.inputs.resize(static_cast<size_t>(n_in));
  for (TxIn& in : tx.inputs) {
    TOLV_TRY_ASSIGN(in.prevout.txid, read_hash(r));
    TOLV_TRY_ASSIGN(in.prevout.index, r.read_u32());
    TOLV_TRY_ASSIGN(in.sequence, r.read_u32());
  }

  TOLV_TRY_ASSIGN(const uint64_t n_out, ser::read_count(r, kMinOutputSize));
  tx.outputs.reserve(static_cast<size_t>(n_out));
  for (uint64_t i = 0; i < n_out; ++i) {
    TOLV_TRY_ASSIGN(TxOut o, TxOut::decode(r));
    tx.outputs.push_back(std::move(o));
  }

  TOLV_TRY_ASSIGN(tx.lock_time, r.read_u32());

  // No witness count is stored, so the number of inputs supplies it. A witness with two empty
  // parts still takes two bytes, one zero length for each.
  tx.witnesses.resize(tx.inputs.size());
  for (Witness& w : tx.witnesses) {
    TOLV_TRY_ASSIGN(w.public_key, ser::read_bytes(r, Witness::kMaxPart));
    TOLV_TRY_ASSIGN(w.signature, ser::read_bytes(r, Witness::kMaxPart));
  }
  return tx;
}

DecodeResult<Transaction> Transaction::from_bytes(ByteSpan bytes) {
  return decode_whole<Transaction>(bytes);
}

// The null outpoint must belong to the sole input; a transaction that has one among several inputs
// is not a coinbase.
bool Transaction::is_coinbase() const {
  return inputs.size() == 1 && inputs[0].prevout.is_null();
}

// Encodes and hashes anew on each call, so a caller that needs the id repeatedly should keep it.
// The tag sets it apart from wtxid even when there are no witnesses and both hash the same bytes.
Hash256 Transaction::txid() const {
  Bytes base;
  encode_base(base);
  return crypto::tagged_hash("fenk/txid", {base});
}

Hash256 Transaction::wtxid() const {
  const Bytes full = to_bytes();
  return crypto::tagged_hash("fenk/wtxid", {full});
}

// The transaction names the outputs it spends only by outpoint, so their values and programs are
// hashed in as well, along with the chain id. Signer and verifier must pass the same outputs in
// the same order to get the same hash. Witnesses are left out through txid, so the hash can be
// computed before any signature exists.
Hash256 Transaction::sighash_base(const Hash256& chain_id, std::span<const TxOut> spent_outputs) const {
  const Hash256 id = txid();
  Bytes spent;
  for (const TxOut& o : spent_outputs) o.encode(spent);
  return crypto::tagged_hash("fenk/sighash-base", {chain_id, id, spent});
}

// ---- headers and blocks -------------------------------------------------------------------------

std::array<uint8_t, BlockHeader::kSize> BlockHeader::to_bytes() const {
  Bytes v;
  v.reserve(kSize);
  encode(v);
  std::array<uint8_t, kSize> out;
  // encode must write exactly kSize bytes: more would run past the array, and fewer would leave
  // its end unset. A new header field therefore needs a matching kSize.
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

void BlockHeader::encode(Bytes& out) const {
  ser::write_u32(out, version);
  ser::write_raw(out, prev);
  ser::write_raw(out, merkle_root);
  ser::write_u64(out, time);
  ser::write_u32(out, bits);
  ser::write_u64(out, nonce);
}

DecodeResult<BlockHeader> BlockHeader::decode(ByteReader& r) {
  // A short header is refused before any of it is consumed.
  if (r.remaining() < kSize) return Err{kUnexpectedEnd};
  BlockHeader h;
  TOLV_TRY_ASSIGN(h.version, r.read_u32());
  TOLV_TRY_ASSIGN(h.prev, read_hash(r));
  TOLV_TRY_ASSIGN(h.merkle_root, read_hash(r));
  TOLV_TRY_ASSIGN(h.time, r.read_u64());
  TOLV_TRY_ASSIGN(h.bits, r.read_u32());
  TOLV_TRY_ASSIGN(h.nonce, r.read_u64());
  return h;
}

// Covers only the header's fixed fields; the transactions enter through merkle_root, so that must
// be final before this hash means anything for the block.
Hash256 BlockHeader::block_hash() const {
  return crypto::sha256d(to_bytes());
}

void Block::encode(Bytes& out) const {
  header.encode(out);
  ser::write_compact_size(out, transactions.size());
  for (const Transaction& tx : transactions) tx.encode(out);
}

Bytes Block::to_bytes() const {
  Bytes out;
  encode(out);
  return out;
}

size_t Block::encoded_size() const {
  size_t n = BlockHeader::kSize + ser::compact_size_len(transactions.size());
  for (const Transaction& tx : transactions) n += tx.encoded_size();
  return n;
}

DecodeResult<Block> Block::decode(ByteReader& r) {
  Block b;
  TOLV_TRY_ASSIGN(b.header, BlockHeader::decode(r));
  // Dividing the bytes left by the smallest transaction size caps the count, which keeps the
  // reserve below in proportion to the input.
  TOLV_TRY_ASSIGN(const uint64_t n, ser::read_count(r, Transaction::kMinSize));
  b.transactions.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    TOLV_TRY_ASSIGN(Transaction tx, Transaction::decode(r));
    b.transactions.push_back(std::move(tx));
  }
  return b;
}

DecodeResult<Block> Block::from_bytes(ByteSpan bytes) {
  return decode_whole<Block>(bytes);
}

// ---- coins --------------------------------------------------------------------------------------

void Coin::encode(Bytes& out) const {
  ser::write_u32(out, height);
  ser::write_u8(out, coinbase ? 1 : 0);
  output.encode(out);
}

Bytes Coin::to_bytes() const {
  Bytes out;
  encode(out);
  return out;
}

DecodeResult<Coin> Coin::decode(ByteReader& r) {
  Coin c;
  TOLV_TRY_ASSIGN(c.height, r.read_u32());
  TOLV_TRY_ASSIGN(const uint8_t flag, r.read_u8());
  // Any value other than 0 counts as set, while encode writes only 0 or 1; a flag of 2 would be
  // written back as 1.
  c.coinbase = flag != 0;
  TOLV_TRY_ASSIGN(c.output, TxOut::decode(r));
  return c;
}

DecodeResult<Coin> Coin::from_bytes(ByteSpan bytes) {
  if (bytes.size() < kFixedSize) return Err{kUnexpectedEnd};
  return decode_whole<Coin>(bytes);
}

// ---- merkle root --------------------------------------------------------------------------------

namespace types {

// Hashing both ids makes the root depend on the witnesses too, which txid alone would leave out.
// The tag differs from the one for inner nodes, so a leaf and a node over the same two hashes come
// out different.
Hash256 merkle_leaf(const Hash256& txid, const Hash256& wtxid) {
  return crypto::tagged_hash("fenk/leaf", {txid, wtxid});
}

std::vector<Hash256> merkle_leaves(std::span<const Transaction> txs) {
  std::vector<Hash256> leaves;
  leaves.reserve(txs.size());
  for (const Transaction& tx : txs) leaves.push_back(merkle_leaf(tx.txid(), tx.wtxid()));
  return leaves;
}

// Hashes neighbours in pairs and carries an odd last hash up unchanged, without pairing it with
// itself. Five hashes become three, then two, then one. The lists a, b, c and a, b, c, c thus give
// different roots.
std::vector<Hash256> merkle_level(std::span<const Hash256> hashes) {
  std::vector<Hash256> up;
  up.reserve((hashes.size() + 1) / 2);
  // Written as i + 1 < size so that an empty list ends at once; size - 1 would wrap to a huge
  // number.
  for (size_t i = 0; i + 1 < hashes.size(); i += 2) {
    up.push_back(crypto::tagged_hash("fenk/node", {hashes[i], hashes[i + 1]}));
  }
  if (hashes.size() % 2 == 1) up.push_back(hashes.back());
  return up;
}

Hash256 merkle_root(std::span<const Transaction> txs) {
  if (txs.empty()) return Hash256{};
  // Each pass leaves half the hashes, rounded up, until one remains. For a single transaction the
  // loop does not run, and its leaf is the root.
  std::vector<Hash256> level = merkle_leaves(txs);
  while (level.size() > 1) level = merkle_level(level);
  return level[0];
}

// ---- amounts ------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kEnterAmount = "Enter an amount such as 1.5";
constexpr std::string_view kTooManyDecimals = "Amounts can have at most 8 decimal places";
constexpr std::string_view kTooLarge = "Amount is too large";
// kCoin must be 10 to this power. parse_amount pads fractions to this many digits, and
// format_amount subtracts the length of a remainder below kCoin from it, which would wrap if the
// remainder had more digits.
constexpr size_t kDecimals = 8;

// True for empty text, which is what lets parse_amount take "5." and ".5".
bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The decimal value of a digit string (empty reads as 0), or nothing when it needs more than 64 bits.
std::optional<uint64_t> read_decimal(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests whether v * 10 + d would fit before computing it. For 18446744073709551615 the last
    // digit 5 still passes; a 6 in its place is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The UTF-8 encodings of the Unicode White_Space code points.
constexpr std::string_view kWhiteSpace[] = {
    "\x09",         "\x0A",         "\x0B",         "\x0C",         "\x0D",         "\x20",  // ASCII controls, space
    "\xC2\x85",     "\xC2\xA0",                                                              // U+0085, U+00A0
    "\xE1\x9A\x80",                                                                          // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",          // U+2000..
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",          //
    "\xE2\x80\x8A",                                                                          // ..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",  // U+2028, 2029, 202F, 205F, 3000
};

// Whole encodings are compared, never single bytes, because the last byte of a wide space can also
// end an ordinary character.
size_t trailing_space_len(std::string_view s) {
  for (std::string_view ws : kWhiteSpace) {
    if (s.ends_with(ws)) return ws.size();
  }
  return 0;
}

}  // namespace

// Measures one white-space character in bytes, not a whole run; 0 means there is none, which ends
// the loop in trim_white_space.
size_t white_space_prefix(std::string_view text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

// The result is a view into the caller's text and lives only as long as that text. Input made up
// of white space alone comes back empty.
std::string_view trim_white_space(std::string_view text) {
  while (size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (size_t n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

// Commas are dropped wherever they stand, then the text is split at the first dot. "1,234.5" gives
// 1234 and "5"; the fraction is padded to "50000000", and the total is 123,450,000,000 units.
Result<Amount, std::string> parse_amount(std::string_view text) {
  std::string s;
  for (char c : trim_white_space(text)) {
    if (c != ',') s.push_back(c);
  }
  const size_t dot = s.find('.');
  const std::string_view all(s);
  const std::string_view whole = all.substr(0, dot);
  // Without a dot, the substr above has already taken the whole text and the fraction is empty. A
  // second dot ends up in the fraction and fails the digit test, so "1.2.3" is refused.
  const std::string_view fraction = dot == std::string::npos ? std::string_view{} : all.substr(dot + 1);

  // One side may be missing but not both: "." and "," are refused here.
  if (whole.empty() && fraction.empty()) return Err{std::string(kEnterAmount)};
  if (!all_ascii_digits(whole) || !all_ascii_digits(fraction)) return Err{std::string(kEnterAmount)};
  if (fraction.size() > kDecimals) return Err{std::string(kTooManyDecimals)};

  const std::optional<uint64_t> coins = read_decimal(whole);
  if (!coins) return Err{std::string(kTooLarge)};
  std::string padded(fraction);
  padded.resize(kDecimals, '0');
  const uint64_t units = *read_decimal(padded);  // at most 99,999,999

  // This must come before the multiplication: a product that wrapped could land below kMaxMoney
  // and pass the next test.
  if (*coins > (UINT64_MAX - units) / kCoin) return Err{std::string(kTooLarge)};
  const Amount total = *coins * kCoin + units;
  if (total > kMaxMoney) return Err{std::string(kTooLarge)};
  return total;
}

// Keeps at least two decimals and drops further trailing zeros: 123,456,789,000 units give
// "1,234.56789", 0 gives "0.00" and 1 gives "0.00000001".
std::string format_amount(Amount units) {
  std::string fraction = std::to_string(units % kCoin);
  // Restores the leading zeros that to_string leaves out. A remainder of 5,000,000 has seven
  // digits and becomes "05000000", then "05"; without the zero it would read as ten times as much.
  fraction.insert(0, kDecimals - fraction.size(), '0');
  while (fraction.size() > 2 && fraction.back() == '0') fraction.pop_back();

  const std::string digits = std::to_string(units / kCoin);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1 + fraction.size());
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: in "1234567" before
    // the 2 and the 5. The test on i keeps "123" from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  out.push_back('.');
  out += fraction;
  return out;
}

uint64_t unix_time_now() {
  return platform::wall_clock_seconds();
}

}  // namespace types
}  // namespace fenk
