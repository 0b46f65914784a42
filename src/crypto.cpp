/*
 * Hashes data with SHA-2, turns public keys into address text and back, and hashes table keys
 * under a per-process key. Public keys and signature messages both go through tagged_hash, where
 * different tags keep the two uses apart. key_program yields 28 bytes whose last 4 bits are zero,
 * encode_address packs them into 5-bit groups for bech32m, and decode_address unpacks the same 220
 * bits, so all three must agree on that layout. The KeyedHash operators here lay their fields out
 * in fixed-size buffers and end in hash_bytes, which draws its shared key on first use.
 */
#include "src/crypto.h"

#include <nettle/sha2.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "src/lib/bech32m.h"
#include "src/lib/secret.h"
#include "src/platform/random.h"

namespace fenk::crypto {

namespace {

// A Nettle hash state, wiped when it goes out of scope (Nettle leaves the last partial block of the
// input in it): the wallet's entropy and key seeds and the RPC credentials are hashed here too.
template <class Context>
struct WipedState {
  // Not set up by the constructor: sha256_init or sha512_init must run before the first update.
  Context context;
  WipedState() = default;
  WipedState(const WipedState&) = delete;
  WipedState& operator=(const WipedState&) = delete;
  ~WipedState() { secure_wipe(&context, sizeof context); }
};

void update(sha256_ctx& context, ByteSpan data) {
  // An empty span may hold a null pointer, so it never reaches Nettle; skipping it leaves the
  // digest unchanged.
  if (!data.empty()) sha256_update(&context, data.size(), data.data());
}

// The second round of a double SHA-256: the digest of the first one. Leaves the state reset.
Hash256 finish_double(sha256_ctx& context) {
  std::array<uint8_t, SHA256_DIGEST_SIZE> first;
  // Nettle's digest call also resets the state as the init call does, so the next update starts a
  // fresh hash with no second init.
  sha256_digest(&context, first.size(), first.data());
  sha256_update(&context, first.size(), first.data());
  Hash256 h;
  sha256_digest(&context, h.bytes.size(), h.data());
  return h;
}

}  // namespace

// Only the hash state is wiped here. The returned digest belongs to the caller, who must wipe it
// when the input was secret, as bip39's checksum_byte does.
std::array<uint8_t, 32> sha256(ByteSpan data) {
  WipedState<sha256_ctx> st;
  sha256_init(&st.context);
  update(st.context, data);
  std::array<uint8_t, 32> out;
  sha256_digest(&st.context, out.size(), out.data());
  return out;
}

std::array<uint8_t, 64> sha512(ByteSpan data) {
  WipedState<sha512_ctx> st;
  sha512_init(&st.context);
  if (!data.empty()) sha512_update(&st.context, data.size(), data.data());
  std::array<uint8_t, 64> out;
  sha512_digest(&st.context, out.size(), out.data());
  return out;
}

// Not the same as tagged_hash with an empty tag, which would still feed a length byte of 0 first.
Hash256 sha256d(ByteSpan data) {
  WipedState<sha256_ctx> st;
  sha256_init(&st.context);
  update(st.context, data);
  return finish_double(st.context);
}

Hash256 tagged_hash(std::string_view tag, std::span<const ByteSpan> parts) {
  // The length is written as one byte below; a longer tag would be cut to its low 8 bits there.
  if (tag.size() > 255) fatal("tagged_hash: tag longer than 255 bytes");
  WipedState<sha256_ctx> st;
  sha256_init(&st.context);
  const uint8_t len = static_cast<uint8_t>(tag.size());
  sha256_update(&st.context, 1, &len);
  update(st.context, ByteSpan(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()));
  // Only the tag carries a length. Parts run together, so "ab", "c" gives the same digest as "a",
  // "bc"; fixed part sizes keep the split unambiguous.
  for (ByteSpan p : parts) update(st.context, p);
  return finish_double(st.context);
}

std::array<uint8_t, Address::kProgramSize> key_program(ByteSpan public_key) {
  const Hash256 h = tagged_hash("fenk/pubkey", {public_key});
  std::array<uint8_t, Address::kProgramSize> program;
  std::copy_n(h.bytes.begin(), program.size(), program.begin());
  // decode_address fills these 4 bits with zeros, so a program that kept them would not compare
  // equal to the one read back from its own address.
  program[Address::kProgramSize - 1] &= 0xF0;  // only 220 bits are carried by an address
  return program;
}

Hash256 input_sighash(const Hash256& signature_base, uint32_t input_index) {
  // The span passed below only points at these bytes, so the buffer has to outlive the call.
  Bytes index;
  ser::write_u32(index, input_index);
  return tagged_hash("fenk/sighash", {signature_base, index});
}

// ---- addresses ----------------------------------------------------------------------------------

namespace {

constexpr size_t kProgramGroups = 44;  // the 220 significant bits of a version-0 program
constexpr size_t kAddressGroups = 1 + kProgramGroups;

// One text for every way bech32m::decode can fail, since it does not report which rule was broken.
const std::string kNotValid = "That is not a valid Fenk address. Check it for typing errors.";

// The bits of `bytes`, most significant first, as groups of `bits` bits; the last group is filled
// up with zero bits.
std::vector<uint8_t> to_groups(ByteSpan bytes, size_t bits) {
  // `bits` says how many leading bits to keep; the group width is always 5. At most 4 bits are
  // held over between bytes, so `acc` stays within 12 bits. The bytes FF 80 give 31 with 3 bits
  // held, then 30 and 0 with 1 bit held, and the padded last group 0.
  std::vector<uint8_t> groups;
  groups.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  size_t held = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    held += 8;
    while (held >= 5) {
      held -= 5;
      groups.push_back(static_cast<uint8_t>((acc >> held) & 31));
    }
    acc &= (1u << held) - 1;
  }
  if (held > 0) groups.push_back(static_cast<uint8_t>((acc << (5 - held)) & 31));
  // Drops groups past the wanted bits. 28 bytes make 45 groups, and `bits` = 220 cuts them to 44;
  // with 224 the size stays 45.
  if (bits < groups.size() * 5) groups.resize((bits + 4) / 5);
  return groups;
}

}  // namespace

std::string encode_address(std::string_view prefix, uint8_t version, ByteSpan program) {
  if (version >= 32) fatal("encode_address: version does not fit one group");
  size_t bits = program.size() * 8;
  // The short form is taken only when the 4 bits it drops are zero, so no set bit is lost.
  // Otherwise all 224 bits are written as 45 groups, a length that decode_address refuses.
  if (program.size() == Address::kProgramSize && (program.back() & 0x0F) == 0) bits = kProgramGroups * 5;
  std::vector<uint8_t> groups{version};
  const std::vector<uint8_t> body = to_groups(program, bits);
  groups.insert(groups.end(), body.begin(), body.end());
  std::optional<std::string> text = bech32m::encode(prefix, groups);
  // Every group is below 32 by now, so a refusal can only come from the prefix.
  if (!text) fatal("encode_address: invalid address prefix");
  return *std::move(text);
}

Result<Address, std::string> decode_address(std::string_view prefix, std::string_view text) {
  const std::optional<bech32m::Decoded> d = bech32m::decode(types::trim_white_space(text));
  if (!d) return Err{kNotValid};
  std::string want(prefix);
  // bech32m::decode returns the prefix in lower case, so the expected one is lowered before the
  // comparison.
  std::transform(want.begin(), want.end(), want.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (d->hrp != want) {
    return Err{"This address belongs to a different network (expected one starting with " + want + "1)."};
  }
  if (d->data.empty()) return Err{std::string("This address is empty.")};
  // Tested before the length, so that an address of a later version with another program size is
  // reported as too new and not as malformed.
  if (d->data[0] != 0) return Err{std::string("This address needs a newer version of Fenk.")};
  if (d->data.size() != kAddressGroups) return Err{std::string("This address has the wrong length.")};

  Address a;
  a.version = 0;
  uint32_t acc = 0;
  size_t held = 0;
  size_t out = 0;
  // Starts at 1 to skip the version group. At most 7 bits are held before a group is added, so
  // each group completes at most one byte. The 44 groups give 27 full bytes and leave `held` at 4
  // and `out` at 27.
  for (size_t i = 1; i < kAddressGroups; ++i) {
    acc = (acc << 5) | d->data[i];
    held += 5;
    if (held >= 8) {
      held -= 8;
      a.program[out++] = static_cast<uint8_t>(acc >> held);
      acc &= (1u << held) - 1;
    }
  }
  a.program[out] = static_cast<uint8_t>(acc << (8 - held));  // the last 4 bits, then 4 zero bits
  return a;
}

namespace {

const std::array<uint8_t, crypto_shorthash_KEYBYTES>& table_hash_key() {
  // A function-local static: the first caller draws the key, concurrent first callers wait for it,
  // and it then stays fixed, as entries already in a table depend on it.
  static const auto key = [] {
    std::array<uint8_t, crypto_shorthash_KEYBYTES> k{};
    if (!platform::random_bytes(k)) fatal("The system random source failed.");
    return k;
  }();
  return key;
}

}  // namespace

// The result differs from one process run to the next, so it must not be stored or sent. Where
// size_t has 32 bits, the low half of the value is kept.
size_t KeyedHash::hash_bytes(ByteSpan bytes) {
  std::array<uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), bytes.data(), bytes.size(), table_hash_key().data());
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(out[i]) << (8 * i);
  return static_cast<size_t>(v);
}

size_t KeyedHash::operator()(const OutPoint& o) const {
  // Every field has a fixed place and width, so different outpoints always give different key
  // bytes: 32 of txid, then the index, low byte first.
  std::array<uint8_t, Hash256::kSize + 4> key{};
  std::copy(o.txid.bytes.begin(), o.txid.bytes.end(), key.begin());
  for (size_t i = 0; i < 4; ++i) key[Hash256::kSize + i] = static_cast<uint8_t>(o.index >> (8 * i));
  return hash_bytes(ByteSpan(key));
}

size_t KeyedHash::operator()(const std::pair<uint32_t, Hash256>& bit_and_hash) const {
  std::array<uint8_t, 4 + Hash256::kSize> key{};
  for (size_t i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(bit_and_hash.first >> (8 * i));
  std::copy(bit_and_hash.second.bytes.begin(), bit_and_hash.second.bytes.end(), key.begin() + 4);
  return hash_bytes(ByteSpan(key));
}

size_t KeyedHash::operator()(const IpAddress& ip) const {
  // The leading family byte separates addresses of two families that have the same address bytes.
  std::array<uint8_t, 17> key{};
  key[0] = static_cast<uint8_t>(ip.family);
  std::copy(ip.bytes.begin(), ip.bytes.end(), key.begin() + 1);
  return hash_bytes(ByteSpan(key));
}

size_t KeyedHash::operator()(const SocketAddress& address) const {
  std::array<uint8_t, 19> key{};
  key[0] = static_cast<uint8_t>(address.ip.family);
  std::copy(address.ip.bytes.begin(), address.ip.bytes.end(), key.begin() + 1);
  key[17] = static_cast<uint8_t>(address.port);
  key[18] = static_cast<uint8_t>(address.port >> 8);
  return hash_bytes(ByteSpan(key));
}

}  // namespace fenk::crypto
