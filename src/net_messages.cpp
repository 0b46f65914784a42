/*
 * Converts the peer protocol's messages between structs and payload bytes. Encoders append fields
 * to a buffer in a fixed order and the matching decoders read them back in the same order, so both
 * halves of a pair must change together. Decode failures pass through punish and become a
 * PeerError, the type whose score the reader thread adds to a peer's misbehaviour. Lists begin
 * with a count, which is checked against a limit or cut down to it before room is set aside for
 * the items. Nothing is kept between calls.
 */
#include <algorithm>
#include <array>

#include "src/net.h"
#include "src/params.h"

namespace fenk::net {
namespace {

// The start of an IPv4-mapped IPv6 address. Every address travels as 16 bytes, an IPv4 one as
// these 12 followed by its four octets.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Carries the same score as a malformed message, but its reason lacks the "decode error: " prefix.
PeerError limit_error(const char* reason) {
  return PeerError{reason, kDecodeErrorScore};
}

// Turns a ledger decode failure into the peer's punishment.
template <class T>
PeerResult<T> punish(DecodeResult<T>&& r) {
  if (!r.ok()) return Err{decode_error(r.error())};
  return std::move(r).value();
}

// Assigns the decoded value to `decl`, which may be a new declaration or an existing variable, or
// returns the scored error from the enclosing function. That function must therefore return a
// PeerResult.
#define NET_TRY_DECODE(decl, expr) TOLV_TRY_ASSIGN(decl, punish(expr))

void write_hash(Bytes& out, const Hash256& h) {
  ser::write_raw(out, h.span());
}

DecodeResult<Hash256> read_hash(ByteReader& r) {
  Hash256 h;
  TOLV_TRY(r.read_into(h.bytes));
  return h;
}

DecodeResult<AddrEntry> read_addr_entry(ByteReader& r) {
  AddrEntry e;
  TOLV_TRY_ASSIGN(e.time, r.read_u64());
  std::array<uint8_t, 16> ip{};
  TOLV_TRY(r.read_into(ip));
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin())) {
    e.address.ip = IpAddress::v4(std::span<const uint8_t, 4>(ip.data() + 12, 4));
  } else {
    e.address.ip = IpAddress::v6(ip);
  }
  TOLV_TRY_ASSIGN(e.address.port, r.read_u16());
  return e;
}

}  // namespace

std::string user_agent() {
  std::string agent = "/fenk:";
  agent += params::kProgramVersion;
  agent += "/";
  return agent;
}

PeerError decode_error(std::string_view message) {
  std::string reason = "decode error: ";
  reason += message;
  return PeerError{std::move(reason), kDecodeErrorScore};
}

PeerError decode_error(const DecodeError& e) {
  return decode_error(e.message());
}

// The fixed fields come to 4 + 32 + 8 + 8 + 4 + 2 = 58 bytes, followed by the user agent with its
// length in front. The order must match decode_version.
Bytes encode_version(const VersionMessage& v) {
  Bytes out;
  out.reserve(kVersionFixedSize + ser::compact_size_len(v.user_agent.size()) + v.user_agent.size());
  ser::write_u32(out, v.protocol);
  write_hash(out, v.genesis_hash);
  ser::write_u64(out, v.time);
  ser::write_u64(out, v.nonce);
  ser::write_u32(out, v.best_height);
  ser::write_u16(out, v.listen_port);
  const auto* agent = reinterpret_cast<const uint8_t*>(v.user_agent.data());
  ser::write_bytes(out, ByteSpan(agent, v.user_agent.size()));
  return out;
}

// The user agent is limited to kMaxUserAgent as it is read, but its characters are kept as sent;
// sanitize_user_agent is what filters them. Bytes after it are not examined, unlike in decode_inv.
PeerResult<VersionMessage> decode_version(ByteSpan payload) {
  ByteReader r(payload);
  VersionMessage v;
  NET_TRY_DECODE(v.protocol, r.read_u32());
  NET_TRY_DECODE(v.genesis_hash, read_hash(r));
  NET_TRY_DECODE(v.time, r.read_u64());
  NET_TRY_DECODE(v.nonce, r.read_u64());
  NET_TRY_DECODE(v.best_height, r.read_u32());
  NET_TRY_DECODE(v.listen_port, r.read_u16());
  NET_TRY_DECODE(const Bytes agent, ser::read_bytes(r, kMaxUserAgent));
  v.user_agent.assign(agent.begin(), agent.end());
  return v;
}

Bytes encode_nonce(uint64_t nonce) {
  Bytes out;
  ser::write_u64(out, nonce);
  return out;
}

PeerResult<uint64_t> decode_nonce(ByteSpan payload) {
  ByteReader r(payload);
  return punish(r.read_u64());
}

Bytes encode_addr(std::span<const AddrEntry> entries) {
  Bytes out;
  out.reserve(ser::compact_size_len(entries.size()) + entries.size() * AddrEntry::kSize);
  ser::write_compact_size(out, entries.size());
  for (const AddrEntry& e : entries) {
    ser::write_u64(out, e.time);
    const IpAddress& ip = e.address.ip;
    // Only IPv4 needs the prefix: 12 + 4 octets fill the same 16 bytes that an IPv6 address fills
    // by itself.
    if (ip.is_v4()) ser::write_raw(out, kMappedPrefix);
    ser::write_raw(out, ip.octets());
    ser::write_u16(out, e.address.port);
  }
  return out;
}

// A list longer than kMaxAddrRead is not an error: the first kMaxAddrRead entries are returned and
// the rest is left unread.
PeerResult<std::vector<AddrEntry>> decode_addr(ByteSpan payload) {
  ByteReader r(payload);
  NET_TRY_DECODE(const uint64_t count, ser::read_count(r, AddrEntry::kSize));
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(count, kMaxAddrRead));
  std::vector<AddrEntry> entries;
  entries.reserve(wanted);
  for (size_t i = 0; i < wanted; ++i) {
    NET_TRY_DECODE(AddrEntry e, read_addr_entry(r));
    entries.push_back(e);
  }
  return entries;
}

// Every item gets the same type byte, so one message announces one kind of thing. An item is 1 +
// 32 bytes: two hashes take 66 bytes after the count.
Bytes encode_inv(uint8_t type, std::span<const Hash256> hashes) {
  Bytes out;
  out.reserve(ser::compact_size_len(hashes.size()) + hashes.size() * InvItem::kSize);
  ser::write_compact_size(out, hashes.size());
  for (const Hash256& h : hashes) {
    ser::write_u8(out, type);
    write_hash(out, h);
  }
  return out;
}

PeerResult<std::vector<InvItem>> decode_inv(ByteSpan payload) {
  ByteReader r(payload);
  NET_TRY_DECODE(const uint64_t count, ser::read_count(r, InvItem::kSize));
  // Must come before the vector is built, because the vector is sized from the count the peer
  // sent.
  if (count > kMaxInvItems) return Err{limit_error("too many items")};
  std::vector<InvItem> items(static_cast<size_t>(count));
  for (InvItem& item : items) {
    NET_TRY_DECODE(item.type, r.read_u8());
    NET_TRY_DECODE(item.hash, read_hash(r));
  }
  // The items must fill the payload exactly; a leftover byte is scored like any other malformed
  // message.
  if (!r.empty()) return Err{decode_error(DecodeError(DecodeError::Kind::TrailingData))};
  return items;
}

PeerResult<Transaction> decode_tx(ByteSpan payload) {
  return punish(Transaction::from_bytes(payload));
}

PeerResult<Block> decode_block(ByteSpan payload) {
  return punish(Block::from_bytes(payload));
}

Bytes encode_getheaders(std::span<const Hash256> locator) {
  Bytes out;
  out.reserve(ser::compact_size_len(locator.size()) + locator.size() * Hash256::kSize);
  ser::write_compact_size(out, locator.size());
  for (const Hash256& h : locator) write_hash(out, h);
  return out;
}

// An empty locator is accepted and gives an empty vector, so callers cannot count on a first hash.
PeerResult<std::vector<Hash256>> decode_getheaders(ByteSpan payload) {
  ByteReader r(payload);
  NET_TRY_DECODE(const uint64_t count, ser::read_count(r, Hash256::kSize));
  if (count > kMaxLocator) return Err{limit_error("locator too long")};
  std::vector<Hash256> locator(static_cast<size_t>(count));
  for (Hash256& h : locator) {
    NET_TRY_DECODE(h, read_hash(r));
  }
  return locator;
}

Bytes encode_headers(std::span<const BlockHeader> headers) {
  Bytes out;
  out.reserve(ser::compact_size_len(headers.size()) + headers.size() * BlockHeader::kSize);
  ser::write_compact_size(out, headers.size());
  for (const BlockHeader& h : headers) h.encode(out);
  return out;
}

// Headers are decoded here but not judged: linkage and proof of work are left to
// Node::accept_headers. As with decode_inv, the count is limited before memory is reserved and
// trailing bytes are refused.
PeerResult<std::vector<BlockHeader>> decode_headers(ByteSpan payload) {
  ByteReader r(payload);
  NET_TRY_DECODE(const uint64_t count, ser::read_count(r, BlockHeader::kSize));
  if (count > kMaxHeaders) return Err{limit_error("too many headers")};
  std::vector<BlockHeader> headers;
  headers.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    NET_TRY_DECODE(BlockHeader h, BlockHeader::decode(r));
    headers.push_back(h);
  }
  if (!r.empty()) return Err{decode_error(DecodeError(DecodeError::Kind::TrailingData))};
  return headers;
}

}  // namespace fenk::net
