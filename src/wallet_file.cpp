/*
 * Turns the wallet's record into JSON text and back, and fills in the first record of a new
 * wallet. Writing walks the record once in a fixed field order into a secret buffer. Reading makes
 * one forward pass with a single reader: generic helpers handle objects, arrays and numbers, and a
 * shape table turns each field name or position into the number that a switch sends to the right
 * member. The first error ends the reading and comes back as text, so a caller gets a whole record
 * or none. The names and order in the tables, the switches and the writers have to change
 * together.
 */
#include "src/wallet_file.h"

#include <array>
#include <charconv>
#include <limits>

#include "src/lib/json.h"

namespace fenk {

// Key indexes 0 and 1 get their labels here, which is why "next" starts at 2 and "receive" at 1.
// No programs are derived yet.
Data::Data(std::string_view network_name, const Seed& seed_bytes)
    : format(kFormat), network(network_name), next(2), receive(1) {
  // Two hex digits per seed byte. This plain array does not clear itself, so it is wiped once
  // plain.hex has been assigned from it.
  std::array<char, 2 * Seed::kSize> digits;
  ser::hex_encode(seed_bytes.span(), digits);
  StoredSeed::Plain plain;
  plain.hex.assign(std::string_view(digits.data(), digits.size()));
  secure_wipe(digits.data(), digits.size());
  seed.value = std::move(plain);
  labels.emplace(0, "Mining");
  labels.emplace(1, "Your address");
}

namespace wallet {
namespace {

using json::Kind;
using json::Position;
using json::Status;
template <class T>
using ReadResult = json::ReadResult<T>;

// Names shown in a message (keys, numbers as written) stop at this many characters.
constexpr size_t kShownChars = 40;

// ---- writing ------------------------------------------------------------------------------------

void write_u32_key(json::Writer& w, uint32_t value) {
  // The largest value, 4294967295, has ten digits, so the conversion cannot run out of room and
  // its error code can be ignored. There is no terminating zero; the length comes from the end
  // pointer.
  char digits[10];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  w.key(std::string_view(digits, static_cast<size_t>(end - digits)));
}

// Writes an object with one key that names the variant, the form DataReader::seed expects. A plain
// seed goes out as its bare digits, so the output buffer is as secret as the seed.
void write_seed(json::Writer& w, const StoredSeed& seed) {
  w.begin_object();
  if (const auto* plain = std::get_if<StoredSeed::Plain>(&seed.value)) {
    w.key("Plain");
    w.string(plain->hex.view());
  } else {
    const auto& e = std::get<StoredSeed::Encrypted>(seed.value);
    w.key("Encrypted");
    w.begin_object();
    w.key("salt");
    w.string(e.salt);
    w.key("nonce");
    w.string(e.nonce);
    w.key("data");
    w.string(e.data);
    w.key("mem_kib");
    w.u64(e.mem_kib);
    w.key("passes");
    w.u64(e.passes);
    w.end_object();
  }
  w.end_object();
}

// An empty value is written as null and not left out, so the field keeps its place;
// optional_number turns null back into empty.
template <class T>
void write_optional(json::Writer& w, const std::optional<T>& value) {
  if (value) {
    w.u64(*value);
  } else {
    w.null();
  }
}

void write_tx(json::Writer& w, const WalletTx& tx) {
  w.begin_object();
  w.key("raw");
  w.string(tx.raw);
  w.key("height");
  write_optional(w, tx.height);
  w.key("time");
  w.u64(tx.time);
  w.key("fee");
  write_optional(w, tx.fee);
  w.key("dead");
  w.boolean(tx.dead);
  w.key("note");
  w.string(tx.note);
  w.end_object();
}

// ---- reading ------------------------------------------------------------------------------------

// A record's shape: its name in messages, its fields in declaration order, and which are required.
struct RecordShape {
  // Describes a record that may arrive as an object or as an array. The bit mask limits a shape to
  // 32 fields.
  std::string_view expected;  // "struct Data"
  std::span<const std::string_view> fields;
  uint32_t required_in_object;  // bit i: field i
  size_t required_in_array;     // the first this many
};

// The position of a name is its field number: it selects the case in data_field, the bit in the
// mask and the slot in the array form. Reordering the names alone would send values to the wrong
// members.
constexpr std::array<std::string_view, 10> kDataFields = {"format", "network", "seed",     "programs", "next",
                                                          "receive", "labels", "contacts", "trail",    "txs"};
constexpr std::array<std::string_view, 6> kTxFields = {"raw", "height", "time", "fee", "dead", "note"};
constexpr std::array<std::string_view, 5> kEncryptedFields = {"salt", "nonce", "data", "mem_kib", "passes"};

// 0x3FF has ten bits set, so each of the ten fields must be present in either form.
constexpr RecordShape kDataShape{"struct Data", kDataFields, 0x3FF, 10};
// 0b101 requires "raw" (bit 0) and "time" (bit 2) in an object. An array needs its first three
// elements, because "height" stands between those two and can only be null there, not absent.
constexpr RecordShape kTxShape{"struct WalletTx", kTxFields, 0b101, 3};
constexpr RecordShape kEncryptedShape{"struct variant StoredSeed::Encrypted", kEncryptedFields, 0x1F, 5};

// Recursive descent over one reader. Each value method peeks at the kind first, so that a mismatch
// is reported with what was expected, and on success has consumed exactly one value, leaving the
// reader ready for the next key or element.
class DataReader {
 public:
  explicit DataReader(ByteSpan text) : r_(text) {}

  // The record is built in a local and returned only after both steps succeed, so a failure
  // halfway hands out nothing.
  ReadResult<Data> document() {
    Data data;
    TOLV_TRY(record(kDataShape, [&](size_t field) { return data_field(data, field); }));
    TOLV_TRY(r_.finish());
    return data;
  }

 private:
  static json::Error at(Position where, std::string message) { return json::Error{std::move(message), where}; }

  json::Error type_error(Kind found, std::string_view expected) const {
    return at(r_.position(), "invalid type: " + std::string(json::kind_name(found)) + ", expected " +
                                 std::string(expected));
  }

  // Reads a record in object or array form; `field(i)` reads the value of field i.
  template <class F>
  Status record(const RecordShape& shape, F&& field) {
    TOLV_TRY_ASSIGN(const Kind kind, r_.peek());
    if (kind == Kind::Object) return record_object(shape, field);
    if (kind == Kind::Array) return record_array(shape, field);
    return Err{type_error(kind, shape.expected)};
  }

  // Takes fields in any order and skips names it does not know, but refuses a known name that
  // appears twice. Missing fields can be judged only once the object has ended, so that error
  // points at its close.
  template <class F>
  Status record_object(const RecordShape& shape, F& field) {
    TOLV_TRY(r_.begin_object());
    uint32_t seen = 0;
    std::string_view key;
    for (;;) {
      TOLV_TRY_ASSIGN(const bool more, r_.next_key(key));
      if (!more) break;
      size_t i = 0;
      while (i < shape.fields.size() && shape.fields[i] != key) ++i;
      if (i == shape.fields.size()) {
        TOLV_TRY(r_.skip_value());
        continue;
      }
      // "time" is field 2 of a transaction, bit value 4; a second "time" finds that bit already
      // set.
      if (seen & (1u << i))
        return Err{at(r_.key_position(), "duplicate field \"" + std::string(shape.fields[i]) + "\"")};
      seen |= 1u << i;
      TOLV_TRY(field(i));
    }
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      // For a transaction holding just "raw", seen is 0b001 and the mask 0b101, so bit 2 reports
      // "time" as missing.
      if ((shape.required_in_object & (1u << i)) && !(seen & (1u << i)))
        return Err{at(r_.close_position(), "missing field \"" + std::string(shape.fields[i]) + "\"")};
    }
    return {};
  }

  // Elements are matched by position. Surplus ones are skipped but still counted, so the message
  // can give the true length: a transaction may have 3 to 6 elements, and one with 7 is refused as
  // "invalid length 7".
  template <class F>
  Status record_array(const RecordShape& shape, F& field) {
    TOLV_TRY(r_.begin_array());
    size_t count = 0;
    for (;;) {
      TOLV_TRY_ASSIGN(const bool more, r_.next_element());
      if (!more) break;
      if (count < shape.fields.size()) {
        TOLV_TRY(field(count));
      } else {
        TOLV_TRY(r_.skip_value());
      }
      ++count;
    }
    if (count < shape.required_in_array || count > shape.fields.size())
      return Err{at(r_.close_position(), "invalid length " + std::to_string(count) + ", expected " +
                                             std::string(shape.expected) + " with " +
                                             std::to_string(shape.fields.size()) + " elements")};
    return {};
  }

  // The case numbers are positions in kDataFields. Both callers pass only numbers below the field
  // count, so the default case is field 9, "txs".
  Status data_field(Data& d, size_t field) {
    switch (field) {
      case 0:
        return u32(d.format);
      case 1:
        return string(d.network);
      case 2:
        return seed(d.seed);
      case 3:
        return sequence([&] {
          // The entry is added first and then read in place; if reading fails, the whole Data is
          // dropped with it.
          d.programs.emplace_back();
          return string(d.programs.back());
        });
      case 4:
        return u32(d.next);
      case 5:
        return u32(d.receive);
      case 6:
        return labels(d.labels);
      case 7:
        // A repeated address overwrites the earlier name, so the last one in the text stays.
        return map([&](std::string key) { return string(d.contacts[std::move(key)]); });
      case 8:
        return sequence([&] { return trail_entry(d.trail.emplace_back()); });
      default:
        return map([&](std::string key) {
          WalletTx& tx = d.txs[std::move(key)];
          tx = WalletTx{};  // a repeated key keeps the later value only
          return record(kTxShape, [&](size_t f) { return tx_field(tx, f); });
        });
    }
  }

  // An optional field that is absent does not reach this switch and keeps the value from the
  // WalletTx{} assigned just before.
  Status tx_field(WalletTx& tx, size_t field) {
    switch (field) {
      case 0:
        return string(tx.raw);
      case 1:
        return optional_number(tx.height, "u32");
      case 2:
        return u64(tx.time);
      case 3:
        return optional_number(tx.fee, "u64");
      case 4:
        return boolean(tx.dead);
      default:
        return string(tx.note);
    }
  }

  // Salt, nonce and data are kept as text without decoding, and the two costs need only fit 32
  // bits here; their bounds are checked in derive_seed_key.
  Status encrypted_field(StoredSeed::Encrypted& e, size_t field) {
    switch (field) {
      case 0:
        return string(e.salt);
      case 1:
        return string(e.nonce);
      case 2:
        return string(e.data);
      case 3:
        return u32(e.mem_kib);
      default:
        return u32(e.passes);
    }
  }

  // "seed": an object with exactly one key naming the variant.
  Status seed(StoredSeed& s) {
    TOLV_TRY_ASSIGN(const Kind kind, r_.peek());
    if (kind != Kind::Object) return Err{type_error(kind, "a map")};
    TOLV_TRY(r_.begin_object());
    size_t count = 0;
    std::string_view key;
    for (;;) {
      TOLV_TRY_ASSIGN(const bool more, r_.next_key(key));
      if (!more) break;
      // Only the first key is interpreted. Later ones are skipped but counted, so an object with
      // two keys fails below as "invalid length 2" and an empty one as "invalid length 0".
      if (count++ != 0) {
        TOLV_TRY(r_.skip_value());
      } else if (key == "Plain") {
        // Read into a local and then moved, so s.value changes only once the variant has been read
        // completely.
        StoredSeed::Plain plain;
        TOLV_TRY(string(plain.hex));
        s.value = std::move(plain);
      } else if (key == "Encrypted") {
        StoredSeed::Encrypted e;
        TOLV_TRY(record(kEncryptedShape, [&](size_t f) { return encrypted_field(e, f); }));
        s.value = std::move(e);
      } else {
        return Err{at(r_.key_position(), "unknown variant \"" + std::string(json::cut_text(key, kShownChars)) +
                                             "\", expected \"Plain\" or \"Encrypted\"")};
      }
    }
    if (count != 1)
      return Err{at(r_.close_position(),
                    "invalid length " + std::to_string(count) + ", expected a map with exactly one key")};
    return {};
  }

  // Reads one [height, hash] pair and insists on exactly two elements. The hash is accepted as any
  // text here; whether it parses shows only where it is used, as in Wallet::rewind.
  Status trail_entry(std::pair<uint32_t, std::string>& entry) {
    TOLV_TRY_ASSIGN(const Kind kind, r_.peek());
    if (kind != Kind::Array) return Err{type_error(kind, "a tuple of size 2")};
    TOLV_TRY(r_.begin_array());
    size_t count = 0;
    for (;;) {
      TOLV_TRY_ASSIGN(const bool more, r_.next_element());
      if (!more) break;
      if (count == 0) {
        TOLV_TRY(u32(entry.first));
      } else if (count == 1) {
        TOLV_TRY(string(entry.second));
      } else {
        TOLV_TRY(r_.skip_value());
      }
      ++count;
    }
    if (count != 2)
      return Err{at(r_.close_position(), "invalid length " + std::to_string(count) + ", expected a tuple of size 2")};
    return {};
  }

  // JSON keys are text, so each index is parsed from decimal digits by hand. An empty key, a sign
  // or a space is refused. Leading zeros pass, so "7" and "07" name the same index and the later
  // label replaces the earlier one.
  Status labels(std::map<uint32_t, std::string>& out) {
    TOLV_TRY_ASSIGN(const Kind kind, r_.peek());
    if (kind != Kind::Object) return Err{type_error(kind, "a map")};
    TOLV_TRY(r_.begin_object());
    std::string_view key;
    for (;;) {
      TOLV_TRY_ASSIGN(const bool more, r_.next_key(key));
      if (!more) return {};
      uint64_t index = 0;
      bool ok = !key.empty();
      for (const char c : key) {
        ok = ok && c >= '0' && c <= '9';
        if (!ok) break;
        index = index * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so index is at most 2^32 - 1 before the next multiplication
        // and cannot overflow 64 bits however long the key is. "4294967296" reaches 429496729 and
        // fails on its last digit.
        ok = index <= std::numeric_limits<uint32_t>::max();
      }
      if (!ok)
        return Err{at(r_.key_position(),
                      "invalid value: \"" + std::string(json::cut_text(key, kShownChars)) + "\", expected u32")};
      TOLV_TRY(string(out[static_cast<uint32_t>(index)]));
    }
  }

  // An object whose keys are texts; `value(key)` reads each value.
  template <class F>
  Status map(F&& value) {
    TOLV_TRY_ASSIGN(const Kind kind, r_.peek());
    if (kind != Kind::Object) return Err{type_error(kind, "a map")};
    TOLV_TRY(r_.begin_object());
    std::string_view key;
    for (;;) {
      TOLV_TRY_ASSIGN(const bool more, r_.next_key(key));
      if (!more) return {};
      // The key is a view handed out by the reader, so it is copied into a string of its own
      // before the callback reads on.
      TOLV_TRY(value(std::string(key)));
    }
  }

  // The callback must consume exactly one element per call, or next_element would start in the
  // wrong place. An empty array succeeds without calling it.
  template <class F>
  Status sequence(F&& element) {
    TOLV_TRY_ASSIGN(const Kind kind, r_.peek());
    if (kind != Kind::Array) return Err{type_error(kind, "a sequence")};
    TOLV_TRY(r_.begin_array());
    for (;;) {
      TOLV_TRY_ASSIGN(const bool more, r_.next_element());
      if (!more) return {};
      TOLV_TRY(element());
    }
  }

  // Into a std::string, or a SecretString for the seed's digits.
  template <class Text>
  Status string(Text& out) {
    TOLV_TRY_ASSIGN(const Kind kind, r_.peek());
    if (kind != Kind::String) return Err{type_error(kind, "a string")};
    TOLV_TRY_ASSIGN(const std::string_view text, r_.read_string());
    // The view is assigned to the target before the reader is used again.
    out.assign(text);
    return {};
  }

  Status boolean(bool& out) {
    TOLV_TRY_ASSIGN(const Kind kind, r_.peek());
    if (kind != Kind::Boolean) return Err{type_error(kind, "a boolean")};
    TOLV_TRY_ASSIGN(out, r_.read_boolean());
    return {};
  }

  // An unsigned integer of at most `max`, named `name` ("u32", "u64") in messages.
  ReadResult<uint64_t> unsigned_number(uint64_t max, std::string_view name) {
    TOLV_TRY_ASSIGN(const Kind kind, r_.peek());
    if (kind != Kind::Integer) return Err{type_error(kind, name)};
    // Taken before the number is read, so a range error points at its start and not past its end.
    const Position where = r_.position();
    TOLV_TRY_ASSIGN(const json::Integer n, r_.read_integer());
    // The message quotes the number as written, because its value may not fit at all. A height of
    // 4294967296 gives "invalid value: 4294967296, expected u32".
    if (!n.fits_u64 || n.value > max)
      return Err{at(where, "invalid value: " + std::string(json::cut_text(n.text, kShownChars)) + ", expected " +
                               std::string(name))};
    return n.value;
  }

  Status u32(uint32_t& out) {
    TOLV_TRY_ASSIGN(const uint64_t v, unsigned_number(std::numeric_limits<uint32_t>::max(), "u32"));
    out = static_cast<uint32_t>(v);
    return {};
  }

  Status u64(uint64_t& out) {
    TOLV_TRY_ASSIGN(out, unsigned_number(std::numeric_limits<uint64_t>::max(), "u64"));
    return {};
  }

  // Null has to be consumed like a value; without the skip the reader would still stand on it when
  // the next key is asked for. The limit comes from T, so the cast loses nothing.
  template <class T>
  Status optional_number(std::optional<T>& out, std::string_view name) {
    TOLV_TRY_ASSIGN(const Kind kind, r_.peek());
    if (kind == Kind::Null) {
      out.reset();
      return r_.skip_value();
    }
    TOLV_TRY_ASSIGN(const uint64_t v, unsigned_number(std::numeric_limits<T>::max(), name));
    out = static_cast<T>(v);
    return {};
  }

  json::Reader r_;
};

}  // namespace

// Writes all ten fields under the names in kDataFields, which is what lets read_data accept the
// result with its full required mask. The text contains the seed, in plain digits when it is not
// sealed, hence the SecretBuffer.
void write_data(const Data& d, SecretBuffer& out) {
  json::Writer w(out);
  w.begin_object();
  w.key("format");
  w.u64(d.format);
  w.key("network");
  w.string(d.network);
  w.key("seed");
  write_seed(w, d.seed);
  w.key("programs");
  w.begin_array();
  for (const std::string& p : d.programs) w.string(p);
  w.end_array();
  w.key("next");
  w.u64(d.next);
  w.key("receive");
  w.u64(d.receive);
  w.key("labels");
  w.begin_object();
  for (const auto& [index, label] : d.labels) {
    write_u32_key(w, index);
    w.string(label);
  }
  w.end_object();
  w.key("contacts");
  w.begin_object();
  for (const auto& [address, name] : d.contacts) {
    w.key(address);
    w.string(name);
  }
  w.end_object();
  w.key("trail");
  w.begin_array();
  for (const auto& [height, hash] : d.trail) {
    // A two-element array, the form trail_entry reads back.
    w.begin_array();
    w.u64(height);
    w.string(hash);
    w.end_array();
  }
  w.end_array();
  w.key("txs");
  w.begin_object();
  for (const auto& [txid, tx] : d.txs) {
    w.key(txid);
    write_tx(w, tx);
  }
  w.end_object();
  w.end_object();
}

// Checks shape, types and number ranges only. It compares neither the format nor the network and
// decodes no hex, so a successful result still needs the wallet's own checks.
Result<Data, std::string> read_data(ByteSpan text) {
  DataReader reader(text);
  auto data = reader.document();
  if (!data) return Err{data.error().to_string()};
  return std::move(data).value();
}

}  // namespace wallet
}  // namespace fenk
