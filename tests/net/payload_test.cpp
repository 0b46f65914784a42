/*
 * Checks the byte form of peer message payloads in both directions. Sample values go through the
 * encoders and back through the decoders, a few encodings are compared with literal hex, and
 * damaged or oversized payloads are given to the decoders to be refused. The helpers build
 * repeatable samples and raw counted bodies whose count may disagree with their length. A small
 * adapter gives the decoders one signature, so a single table can drive the refusals and compare
 * both the reason and the score.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/net.h"
#include "src/params.h"
#include "tests/ledger/ledger_fixtures.h"

namespace fenk {
namespace {

using testing_ledger::hash_of_byte;
using testing_ledger::to_hex;

// The fixed values make the layout predictable: 58 bytes of fixed fields, one length byte and a
// 12-character agent, 71 bytes in all. The tests below cut and extend the encoding at offset 58.
VersionMessage sample_version() {
  VersionMessage v;
  v.protocol = net::kProtocolVersion;
  v.genesis_hash = Params::regtest().genesis_hash;
  v.time = 1'800'000'000;
  v.nonce = 0xDEADBEEFCAFEF00DULL;
  v.best_height = 0;
  v.listen_port = 29483;
  v.user_agent = net::user_agent();
  return v;
}

std::vector<BlockHeader> sample_headers(size_t n) {
  std::vector<BlockHeader> out;
  BlockHeader h = Params::regtest().genesis.header;
  for (size_t i = 0; i < n; ++i) {
    // The link has to be taken before the nonce and time change, while h is still the header
    // pushed last (genesis in the first round). No proof of work is searched for; the nonce is
    // just the index.
    h.prev = h.block_hash();
    h.nonce = i;
    h.time += 60;
    out.push_back(h);
  }
  return out;
}

std::vector<Hash256> sample_hashes(size_t n) {
  std::vector<Hash256> out;
  // The index is cut to one byte, so values repeat from the 257th on: entry 256 equals entry 0.
  // Long lists therefore hold duplicates, which the round trips expect back in place.
  for (size_t i = 0; i < n; ++i) out.push_back(hash_of_byte(static_cast<uint8_t>(i)));
  return out;
}

Bytes with_extra(Bytes b, size_t n, uint8_t fill = 0xEE) {
  b.insert(b.end(), n, fill);
  return b;
}

// A count prefix followed by `body_len` bytes.
Bytes counted(uint64_t count, size_t body_len) {
  // The count is written as given, whatever the body holds. That lets a test claim two items and
  // supply one, or supply every byte of a list that is over its limit.
  Bytes b;
  ser::write_compact_size(b, count);
  b.insert(b.end(), body_len, 0x01);
  return b;
}

TEST(Payload, UserAgentAndVersionBytes) {
  EXPECT_EQ(net::user_agent(), "/fenk:0.5.9/");
  const Bytes b = net::encode_version(sample_version());
  ASSERT_EQ(b.size(), net::kVersionFixedSize + 1 + 12);
  EXPECT_EQ(to_hex(ByteSpan(b).first(4)), "01000000");
  // Offset 52 follows from protocol 4, genesis hash 32, time 8 and nonce 8. Integers are
  // little-endian, so port 29483, which is 0x732b, appears as 2b73.
  EXPECT_EQ(to_hex(ByteSpan(b).subspan(52, 7)), "000000002b730c");  // height 0, port 29483, agent length 12
  EXPECT_EQ(std::string(b.end() - 12, b.end()), "/fenk:0.5.9/");
}

TEST(Payload, RoundTrips) {
  const VersionMessage v = sample_version();
  const auto version = net::decode_version(net::encode_version(v));
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, v);
  VersionMessage odd = v;
  odd.user_agent = std::string(128, '\xFF');  // any bytes up to 128 travel unchanged
  EXPECT_EQ(*net::decode_version(net::encode_version(odd)), odd);

  EXPECT_EQ(*net::decode_nonce(net::encode_nonce(UINT64_MAX)), UINT64_MAX);

  // One IPv4 and one IPv6 entry, with the largest time and port in the second, so a field narrowed
  // on the way would show.
  std::vector<AddrEntry> addrs(2);
  addrs[0].time = 5;
  addrs[0].address = *SocketAddress::parse("198.51.100.9:19483");
  addrs[1].time = UINT64_MAX;
  addrs[1].address = *SocketAddress::parse("[2001:db8::7]:65535");
  EXPECT_EQ(*net::decode_addr(net::encode_addr(addrs)), addrs);

  // A thousand items is the most an inv may carry; the refusal table tries 1001. The 200 locator
  // hashes and 2000 headers below sit on their limits in the same way.
  const std::vector<Hash256> hashes = sample_hashes(1000);
  const Bytes inv = net::encode_inv(InvItem::kBlock, hashes);
  const auto items = net::decode_inv(inv);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1000u);
  for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ((*items)[i], (InvItem{InvItem::kBlock, hashes[i]}));
  // An empty list is a valid message and decodes to no items, unlike an empty payload, which lacks
  // even the count.
  EXPECT_TRUE(net::decode_inv(net::encode_inv(InvItem::kTx, {}))->empty());

  const std::vector<Hash256> locator = sample_hashes(200);
  EXPECT_EQ(*net::decode_getheaders(net::encode_getheaders(locator)), locator);

  const std::vector<BlockHeader> headers = sample_headers(2000);
  EXPECT_EQ(*net::decode_headers(net::encode_headers(headers)), headers);

  std::mt19937_64 rng(19);
  const Transaction tx = testing_ledger::sample_tx(rng, 2);
  EXPECT_EQ(*net::decode_tx(tx.to_bytes()), tx);
  const Block genesis = Params::regtest().genesis;
  EXPECT_EQ(*net::decode_block(genesis.to_bytes()), genesis);
}

TEST(Payload, AddrEntryForIpv4IsMapped) {
  AddrEntry e;
  e.time = 0x0102030405060708ULL;
  e.address = *SocketAddress::parse("192.0.2.1:9483");
  const Bytes b = net::encode_addr(std::vector<AddrEntry>{e});
  // Count 1, then the time in little-endian order, the address as 16 bytes with the IPv4-mapped
  // prefix, and port 9483 (0x250b) as 0b25. An entry is thus 8 + 16 + 2 = 26 bytes, the size the
  // refusal table uses.
  EXPECT_EQ(to_hex(b), "01" "0807060504030201" "00000000000000000000ffffc0000201" "0b25");
  const auto back = net::decode_addr(b);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE((*back)[0].address.ip.is_v4());
  EXPECT_EQ((*back)[0].address.to_string(), "192.0.2.1:9483");
}

// Payloads that decode, beyond plain round trips: what each decoder ignores or allows.
TEST(Payload, AcceptedEdges) {
  const Bytes version = net::encode_version(sample_version());
  const auto v = net::decode_version(with_extra(version, 9));
  ASSERT_TRUE(v.ok());  // bytes after the user agent are ignored
  EXPECT_EQ(*v, sample_version());

  EXPECT_EQ(*net::decode_nonce(with_extra(net::encode_nonce(42), 3)), 42u);

  // One entry more than the decoder keeps. Ports 1 to 501 make the entries distinct, so comparing
  // the last one kept with index 499 proves that the first 500 stay and the surplus is dropped
  // without an error.
  std::vector<AddrEntry> many(501);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].time = i;
    many[i].address = *SocketAddress::parse("10.0.0.1:" + std::to_string(i + 1));
  }
  const auto first500 = net::decode_addr(with_extra(net::encode_addr(many), 4));
  ASSERT_TRUE(first500.ok());
  ASSERT_EQ(first500->size(), 500u);
  EXPECT_EQ(first500->back(), many[499]);

  // A locator at its limit may be followed by spare bytes, whereas a single spare byte after an
  // inv or headers list is refused.
  const auto locator = net::decode_getheaders(with_extra(net::encode_getheaders(sample_hashes(200)), 5));
  ASSERT_TRUE(locator.ok());
  EXPECT_EQ(locator->size(), 200u);

  const auto none = net::decode_headers(counted(0, 0));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // The decoder passes an unfamiliar item type through unchanged, so code that uses the items has
  // to deal with it.
  const auto odd_type = net::decode_inv(net::encode_inv(7, sample_hashes(1)));
  ASSERT_TRUE(odd_type.ok());
  EXPECT_EQ((*odd_type)[0].type, 7);
}

// One row of the refusal table. The function yields nothing when the payload is accepted, so a
// decoder that wrongly accepts shows up as a missing error.
struct Refusal {
  const char* name;
  std::function<std::optional<PeerError>(ByteSpan)> decode;
  Bytes payload;
  const char* reason;
};

// The decoders return different value types; dropping the value and keeping only the error lets
// them share one function type. The decoder is copied into the closure, so the result can be
// stored freely.
template <class F>
std::function<std::optional<PeerError>(ByteSpan)> refusal_of(F f) {
  return [f](ByteSpan p) -> std::optional<PeerError> {
    auto r = f(p);
    if (r.ok()) return std::nullopt;
    return r.error();
  };
}

TEST(Payload, DecodeRefusals) {
  const auto version = refusal_of(net::decode_version);
  const auto nonce = refusal_of(net::decode_nonce);
  const auto addr = refusal_of(net::decode_addr);
  const auto inv = refusal_of(net::decode_inv);
  const auto tx = refusal_of(net::decode_tx);
  const auto block = refusal_of(net::decode_block);
  const auto getheaders = refusal_of(net::decode_getheaders);
  const auto headers = refusal_of(net::decode_headers);

  const Bytes v = net::encode_version(sample_version());
  // The first 58 bytes are the valid fixed part, so the payloads built on this cut fail only in
  // the agent. Here the agent has 129 bytes, one over the limit.
  Bytes long_agent(v.begin(), v.begin() + 58);
  ser::write_bytes(long_agent, Bytes(129, 'a'));
  Bytes agent_length_only(v.begin(), v.begin() + 58);
  // Only the length is written, with no agent bytes after it. The expected "too long" rather than
  // "unexpected end" shows that the limit is tested before the data is looked for.
  ser::write_compact_size(agent_length_only, 129);
  Bytes loose_agent_length(v.begin(), v.begin() + 58);
  // The value 5 fits in a single byte, so writing it in the three-byte form is refused as
  // non-canonical.
  loose_agent_length.insert(loose_agent_length.end(), {0xFD, 0x05, 0x00});
  Bytes short_agent(v.begin(), v.begin() + 58);
  // Announces five bytes and supplies two.
  short_agent.insert(short_agent.end(), {0x05, 'a', 'b'});
  std::mt19937_64 rng(7);
  const Bytes a_tx = testing_ledger::sample_tx(rng, 1).to_bytes();
  const Bytes a_block = Params::regtest().genesis.to_bytes();
  const Bytes one_header = net::encode_headers(sample_headers(1));

  // The expected reasons also fix the order of the checks. An inv of 1001 items in 40 bytes fails
  // on the data, since 1001 * 33 bytes are needed, and the item limit is reported only when all
  // those bytes are present. Item sizes are 26 for addr, 33 for inv, 32 for getheaders and 88 for
  // headers.
  const std::vector<Refusal> cases = {
      {"version of 57 bytes", version, Bytes(v.begin(), v.begin() + 57), "decode error: unexpected end of data"},
      {"version without protocol", version, Bytes(3, 0), "decode error: unexpected end of data"},
      {"version cut in the genesis hash", version, Bytes(v.begin(), v.begin() + 20),
       "decode error: unexpected end of data"},
      {"version without an agent", version, Bytes(v.begin(), v.begin() + 58), "decode error: unexpected end of data"},
      {"version with a 129-byte agent", version, long_agent, "decode error: byte string too long"},
      {"version announcing 129 agent bytes", version, agent_length_only, "decode error: byte string too long"},
      {"version with a loose agent length", version, loose_agent_length, "decode error: non-canonical size"},
      {"version with the agent cut short", version, short_agent, "decode error: unexpected end of data"},
      {"ping of 7 bytes", nonce, Bytes(7, 0), "decode error: unexpected end of data"},
      {"empty ping", nonce, {}, "decode error: unexpected end of data"},
      {"empty addr", addr, {}, "decode error: unexpected end of data"},
      {"addr with 2 entries' count and one entry", addr, counted(2, 26), "decode error: count exceeds data"},
      {"addr with a loose count", addr, {0xFD, 0x01, 0x00}, "decode error: non-canonical size"},
      {"inv of 1001 items", inv, counted(1001, 1001 * 33), "too many items"},
      {"inv of 2 items in 40 bytes", inv, counted(2, 40), "decode error: count exceeds data"},
      {"inv of 1001 items in 40 bytes", inv, counted(1001, 40), "decode error: count exceeds data"},
      {"inv of 1 item and a byte", inv, counted(1, 34), "decode error: trailing data"},
      {"empty inv", inv, {}, "decode error: unexpected end of data"},
      {"inv with a loose count", inv, {0xFD, 0x01, 0x00}, "decode error: non-canonical size"},
      {"inv with the count cut short", inv, {0xFD, 0x01}, "decode error: unexpected end of data"},
      {"empty tx", tx, {}, "decode error: unexpected end of data"},
      {"tx and a byte", tx, with_extra(a_tx, 1), "decode error: trailing data"},
      {"tx cut short", tx, Bytes(a_tx.begin(), a_tx.end() - 1), "decode error: unexpected end of data"},
      {"block and a byte", block, with_extra(a_block, 1), "decode error: trailing data"},
      {"block of only a header", block, Bytes(a_block.begin(), a_block.begin() + 88),
       "decode error: unexpected end of data"},
      {"getheaders of 201 hashes", getheaders, counted(201, 201 * 32), "locator too long"},
      {"getheaders of 2 hashes in 40 bytes", getheaders, counted(2, 40), "decode error: count exceeds data"},
      {"empty getheaders", getheaders, {}, "decode error: unexpected end of data"},
      {"headers of 2001", headers, counted(2001, 2001 * 88), "too many headers"},
      {"headers of 1 in 87 bytes", headers, counted(1, 87), "decode error: count exceeds data"},
      {"headers of 1 and a byte", headers, with_extra(one_header, 1), "decode error: trailing data"},
      {"headers with a loose count", headers, {0xFE, 0x01, 0x00, 0x00, 0x00}, "decode error: non-canonical size"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PeerError> e = c.decode(c.payload);
    // Stops at the first payload that is accepted, since there is no error to read; the trace
    // above names the row.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->reason, c.reason);
    // A refused payload costs the full 100 points, whichever decoder refused it.
    EXPECT_EQ(e->score, 100u);
  }
}

// Bare text and a DecodeError both get the same prefix, so reasons read alike wherever they arise.
TEST(Payload, DecodeErrorText) {
  EXPECT_EQ(net::decode_error("trailing data"), (PeerError{"decode error: trailing data", 100}));
  EXPECT_EQ(net::decode_error(DecodeError(DecodeError::Kind::NonCanonicalSize)).reason,
            "decode error: non-canonical size");
}

}  // namespace
}  // namespace fenk
