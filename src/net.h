// The peer-to-peer wire format: the 24-byte frame around every message, the receiver's frame
// checks, the payloads of the fourteen messages with their encoders and decoders, and PeerError,
// the punishment a message handler gives a peer.
//
// Every decoder takes an untrusted payload, checks each count against the bytes that remain
// before it allocates, and fails with a PeerError; none of them can fail any other way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/crypto.h"
#include "src/platform/socket_address.h"
#include "src/result.h"
#include "src/ser.h"
#include "src/types.h"

namespace fenk {

// A peer's offence: the reason shown in the "disconnecting" line and the misbehaviour it adds.
struct PeerError {
  std::string reason;
  uint32_t score = 0;

  const std::string& to_string() const { return reason; }
  friend bool operator==(const PeerError&, const PeerError&) = default;
};

template <class T>
using PeerResult = Result<T, PeerError>;

// One inventory entry: a transaction (type 1) or a block (type 2) by its hash. A received entry
// may carry any type byte.
struct InvItem {
  static constexpr size_t kSize = 33;
  static constexpr uint8_t kTx = 1;
  static constexpr uint8_t kBlock = 2;

  uint8_t type = 0;
  Hash256 hash;

  friend bool operator==(const InvItem&, const InvItem&) = default;
};

// The "version" payload: 58 fixed bytes, then the user agent.
struct VersionMessage {
  uint32_t protocol = 0;   // the node sends 1; receivers ignore it
  Hash256 genesis_hash;    // of the sender's network
  uint64_t time = 0;       // the sender's clock, unix seconds; receivers skip it
  uint64_t nonce = 0;      // the sender's per-run nonce, to spot connections to oneself
  uint32_t best_height = 0;
  uint16_t listen_port = 0;  // 0 when the sender does not listen
  std::string user_agent;    // the bytes as sent, at most 128, not necessarily UTF-8

  friend bool operator==(const VersionMessage&, const VersionMessage&) = default;
};

// One "addr" entry. An IPv4 address travels in its IPv4-mapped form and comes back as IPv4;
// flow label and scope id do not travel.
struct AddrEntry {
  static constexpr size_t kSize = 26;

  uint64_t time = 0;  // when the sender last saw the address, unix seconds
  SocketAddress address;

  friend bool operator==(const AddrEntry&, const AddrEntry&) = default;
};

// One address-book entry. Field order is the order of the peers file.
struct AddrInfo {
  uint64_t seen = 0;   // last heard of, unix seconds; never lowered
  uint64_t tried = 0;  // last outbound attempt started, unix seconds; 0 = never
  uint64_t ok = 0;     // last outbound connection that got the peer's "version"; 0 = never
  uint32_t fails = 0;  // failed outbound attempts in a row

  friend bool operator==(const AddrInfo&, const AddrInfo&) = default;
};

namespace net {

// The command names of the fourteen messages.
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kVerack = "verack";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kGetaddr = "getaddr";
inline constexpr std::string_view kAddr = "addr";
inline constexpr std::string_view kInv = "inv";
inline constexpr std::string_view kGetdata = "getdata";
inline constexpr std::string_view kNotfound = "notfound";
inline constexpr std::string_view kTx = "tx";
inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kGetheaders = "getheaders";
inline constexpr std::string_view kHeaders = "headers";
inline constexpr std::string_view kMempool = "mempool";

inline constexpr size_t kFrameHeaderSize = 24;
inline constexpr size_t kCommandSize = 12;
// Largest payload accepted before the peer's "version" and "verack" have both arrived, and after.
inline constexpr uint32_t kMaxHandshakePayload = 1024;
inline constexpr uint32_t kMaxPayload = 4'200'000;

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr size_t kVersionFixedSize = 58;
inline constexpr size_t kMaxUserAgent = 128;
inline constexpr size_t kMaxInvItems = 1000;
inline constexpr size_t kMaxAddrRead = 500;  // entries of an "addr" beyond these are ignored
inline constexpr size_t kMaxLocator = 200;
inline constexpr size_t kMaxHeaders = 2000;

// Score of every payload that fails to decode and of the three count limits.
inline constexpr uint32_t kDecodeErrorScore = 100;

// The user agent this node sends: "/fenk:" + the program version + "/".
std::string user_agent();

// A frame shared by every peer's send queue that carries it.
using SharedFrame = std::shared_ptr<const Bytes>;

// The frame of one message, in one allocation: magic, command padded with NUL to 12 bytes,
// payload length, checksum, payload. Requires: command is at most 12 bytes and the payload fits a
// u32 length.
Bytes frame_message(const std::array<uint8_t, 4>& magic, std::string_view command, ByteSpan payload);

// The first 4 bytes of the double SHA-256 of the payload.
std::array<uint8_t, 4> checksum(ByteSpan payload);

// The command field up to its first NUL (all 12 bytes when there is none), with every ill-formed
// UTF-8 sequence replaced by U+FFFD. Unknown names are not an error here.
std::string command_name(std::span<const uint8_t, kCommandSize> field);

// The 24-byte frame header as read off the wire, not yet checked.
struct FrameHeader {
  std::array<uint8_t, 4> magic{};
  std::array<uint8_t, kCommandSize> command{};
  uint32_t length = 0;
  std::array<uint8_t, 4> checksum{};

  static FrameHeader parse(std::span<const uint8_t, kFrameHeaderSize> bytes);
};

// Why a frame ended the connection. None of these punishes the peer: the connection just ends.
enum class FrameFault : uint8_t {
  ShortRead,    // the stream ended, or a read failed, before the frame was whole
  BadMagic,     // not our network's magic
  Oversized,    // the length is above the limit; nothing of the payload was read
  BadChecksum,  // the checksum is not that of the payload
};

// A message that passed the frame checks.
struct Message {
  std::string command;  // command_name of the field
  Bytes payload;
};

// Reads up to out.size() bytes into out and returns how many; 0 at the end of the stream or on a
// read error. `out` is never empty.
using ReadSome = std::function<size_t(std::span<uint8_t>)>;

// Reads one frame and checks it in the wire's order: 24 header bytes, the magic, the length
// against `limit`, the payload, the checksum. The payload buffer grows as its bytes arrive (at
// most 1 MiB at a time), so a length the peer never sends costs little memory.
Result<Message, FrameFault> read_frame(const ReadSome& read, const std::array<uint8_t, 4>& magic, uint32_t limit);

// The PeerError of a payload that does not decode: "decode error: " + message, score 100.
PeerError decode_error(std::string_view message);
PeerError decode_error(const DecodeError& e);

// "version". Bytes after the user agent are ignored.
Bytes encode_version(const VersionMessage& v);
PeerResult<VersionMessage> decode_version(ByteSpan payload);

// "ping" and "pong": one u64 nonce. Bytes after the first 8 are ignored.
Bytes encode_nonce(uint64_t nonce);
PeerResult<uint64_t> decode_nonce(ByteSpan payload);

// "addr": a count, then 26-byte entries. Only the first 500 entries are read; anything after them
// is ignored.
Bytes encode_addr(std::span<const AddrEntry> entries);
PeerResult<std::vector<AddrEntry>> decode_addr(ByteSpan payload);

// "inv", "getdata", "notfound": a count, then 33-byte items; at most 1000 ("too many items").
Bytes encode_inv(uint8_t type, std::span<const Hash256> hashes);
PeerResult<std::vector<InvItem>> decode_inv(ByteSpan payload);

// "tx" and "block": exactly one transaction or block, nothing left over. Encoded by
// Transaction::to_bytes and Block::to_bytes.
PeerResult<Transaction> decode_tx(ByteSpan payload);
PeerResult<Block> decode_block(ByteSpan payload);

// "getheaders": a count of at most 200 ("locator too long"), then the locator's hashes; bytes
// after them are ignored.
Bytes encode_getheaders(std::span<const Hash256> locator);
PeerResult<std::vector<Hash256>> decode_getheaders(ByteSpan payload);

// "headers": a count of at most 2000 ("too many headers"), then 88-byte headers; nothing may
// follow them.
Bytes encode_headers(std::span<const BlockHeader> headers);
PeerResult<std::vector<BlockHeader>> decode_headers(ByteSpan payload);

// --- address book -------------------------------------------------------------------------------

inline constexpr size_t kMaxAddrBook = 8000;
inline constexpr uint32_t kMaxFailsKept = 12;  // one failure more removes the entry

using AddrBook = std::unordered_map<SocketAddress, AddrInfo, crypto::KeyedHash>;
using AddrPairs = std::vector<std::pair<SocketAddress, AddrInfo>>;
// Network groups: byte strings of different lengths for IPv4 and IPv6, so never equal.
using GroupSet = std::set<Bytes>;

// The first 2 bytes of an IPv4 address, the first 4 of an IPv6 one.
Bytes network_group(const IpAddress& ip);
// Whether an outbound connection to this IP could reach the public internet.
bool is_routable(const IpAddress& ip);
// Inserts a new entry seen at `time`, or raises a known entry's `seen`. A full book makes room by
// evicting the never-reached entry with the smallest `seen` (first met wins), or drops the new
// address when every entry was reached. Requires: the caller holds the book's lock.
void add_address(AddrBook& book, const SocketAddress& address, uint64_t time);
// Whether the entry may be dialled now: its back-off has passed (a wait that would pass 2^64
// never does) and, with `test_groups`, its group is not in `groups`.
bool is_candidate(const SocketAddress& address, const AddrInfo& info, uint64_t now, bool test_groups,
                  const GroupSet& groups);
// One more failed attempt: `fails` rises up to 12, the next failure removes the entry; an address
// not in the book is left alone. Requires: the caller holds the book's lock.
void record_failure(AddrBook& book, const SocketAddress& address);

// The peers file's text: compact JSON, an array of [address text, {"seen","tried","ok","fails"}].
std::string peers_json(const AddrPairs& pairs);
// Reads a peers file's text; nothing when any part of it breaks the format. At most the first
// 8000 pairs are kept, in file order (repeats included).
std::optional<AddrPairs> parse_peers_json(std::span<const uint8_t> text);
// Writes the pairs to "peers.tmp" in `data_dir`, flushes it and moves it over "peers.json"; on any
// failure the old "peers.json" stays. False when it did not replace the file.
bool write_peers_file(const std::filesystem::path& data_dir, const AddrPairs& pairs);
// Reads "peers.json" from `data_dir` into `book` (later repeats of an address replace earlier
// ones, no eviction). A missing or invalid file leaves the book as it was, silently.
// Requires: the caller holds the book's lock.
void load_peers(const std::filesystem::path& data_dir, AddrBook& book);

}  // namespace net
}  // namespace fenk
