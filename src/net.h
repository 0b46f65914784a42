// The peer-to-peer wire format: the 24-byte frame around every message, the receiver's frame
// checks, the payloads of the fourteen messages with their encoders and decoders, and PeerError,
// the punishment a message handler gives a peer.
//
// Every decoder takes an untrusted payload, checks each count against the bytes that remain
// before it allocates, and fails with a PeerError; none of them can fail any other way.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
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
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/crypto.h"
#include "src/platform/clock.h"
#include "src/platform/socket.h"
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

inline constexpr uint32_t kReceiveTimeoutMs = 300'000;
// A whole frame's send, however much each single write moves.
inline constexpr uint32_t kSendTimeoutMs = 60'000;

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

// --- peers ---------------------------------------------------------------------------------------

class Node;
class Peer;

// One row of the RPC peer list.
struct PeerInfo {
  std::string addr;  // the peer's socket address text
  bool inbound = false;
  std::string agent;
  uint32_t height = 0;
  std::optional<uint64_t> ping_ms;  // none until the first matching "pong"
  uint64_t connected_secs = 0;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// A peer's send queue: at most `capacity` frames, one consumer (the writer), any number of
// producers. Closing the receiving end makes every later push fail.
class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : capacity_(capacity) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Queues without waiting; false when full or closed.
  bool try_push(net::SharedFrame frame);
  // The next frame, waiting at most until `timeout_ms` has passed; null when none came.
  net::SharedFrame pop_for(uint32_t timeout_ms);
  // The receiving end is gone: drops what waits and refuses all later pushes.
  void close_receiver();
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<net::SharedFrame> frames_;
  bool closed_ = false;
};

// What a message handler decided.
enum class Handled : uint8_t { GoOn, EndQuietly };
using HandleResult = Result<Handled, PeerError>;

// The state of a peer that its message handling reads and writes, only under Peer::mutex.
struct PeerState {
  bool version_seen = false;
  bool verack_seen = false;
  bool getaddr_answered = false;  // an inbound peer's "getaddr" was answered
  bool addr_expected = false;     // we sent "getaddr" and take one "addr"
  uint32_t start_height = 0;
  uint32_t misbehaviour = 0;
  uint32_t headers_not_connecting = 0;
  std::string user_agent;                       // sanitised
  std::optional<SocketAddress> listen_address;  // inbound peer: its IP with the port it announced
  uint64_t ping_nonce = 0;                      // 0: no ping outstanding
  std::optional<uint64_t> ping_sent;            // monotonic ns
  std::optional<uint64_t> ping_ms;
  std::optional<uint64_t> last_mempool_request;  // monotonic ns
  std::unordered_set<Hash256, crypto::KeyedHash> known_inventory;

  bool handshake_complete() const { return version_seen && verack_seen; }
};

// One connection. Shared by the registry, its reader and writer threads and registry snapshots.
// `id`, `address`, `inbound` and `connected_at` never change; `connected` and `queued_bytes` are
// read without a lock; `state` only under `mutex`, which is never held across a socket call or a
// queue push, and under which only the bans lock may be taken.
class Peer {
 public:
  static constexpr size_t kQueueCapacity = 5000;
  static constexpr uint64_t kMaxQueuedBytes = 10'000'000;

  Peer(uint64_t id, SocketAddress address, bool inbound, uint64_t connected_at,
       std::shared_ptr<platform::Socket> socket);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Clears `connected` and shuts the socket down both ways (never closes it): the blocked reader
  // returns, the writer sees the flag within a second.
  void disconnect();
  // Queues a frame without blocking; more than 10,000,000 bytes waiting, a full queue or a gone
  // writer disconnects the peer instead. A refused frame's length stays counted.
  void enqueue(net::SharedFrame frame);
  // The peer's RPC row, read under its mutex; `now_ns` on the monotonic clock.
  PeerInfo info_row(uint64_t now_ns);
  bool handshake_complete();
  // Adds the txid to the peer's known inventory (emptied first when it holds more than 20,000);
  // whether it was new. Takes the peer's mutex.
  bool mark_known(const Hash256& txid);

  const uint64_t id;
  const SocketAddress address;
  const bool inbound;
  const uint64_t connected_at;  // monotonic ns
  std::atomic<bool> connected{true};
  std::atomic<uint64_t> queued_bytes{0};
  // One handle for the peer and its two threads, closed by its last holder.
  const std::shared_ptr<platform::Socket> socket;
  FrameQueue send_queue{kQueueCapacity};

  std::mutex mutex;
  PeerState state;  // guarded by mutex
};

using PeerRef = std::shared_ptr<Peer>;

namespace net {
// block hash -> (peer id, monotonic ns of the request or of its last refresh)
using InFlight = std::unordered_map<Hash256, std::pair<uint64_t, uint64_t>, crypto::KeyedHash>;
}  // namespace net

// The network's shared state. Each table has its own short lock; no two are held at once, except
// where the peer-lock order allows: chain lock, then asked_txs, then recent_rejects, then a peer's
// lock; blocks_in_flight before a peer's lock; a peer's lock before bans. The registry lock is never
// held with any other lock: code that works on many peers takes a snapshot first.
class PeerManager {
 public:
  static constexpr uint64_t kBanSeconds = 86'400;

  // Tables empty, next id 1, a random local nonce, not listening.
  PeerManager(std::vector<std::string> manual_peers, bool connect_only);
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  // Registered peers whose handshake is complete.
  size_t connection_count();
  // One row per handshaked registered peer, oldest connection first.
  std::vector<PeerInfo> peer_info(uint64_t now_ns);
  // Appends the text unless an identical one is listed.
  void add_node(std::string text);
  // A copy of the manual peer texts, in order.
  std::vector<std::string> manual_peer_list();
  // Peer::disconnect on every registered peer.
  void disconnect_all();
  // Unblocks the listener's accept with a short connection to 127.0.0.1:listen_port; nothing when
  // not listening. Errors are ignored.
  void wake_listener();
  // The registry's peers, copied under its lock.
  std::vector<PeerRef> snapshot();
  // Whether the IP has a ban ending after `now` (unix seconds).
  bool is_banned(const IpAddress& ip, uint64_t now);
  // Bans the IP until now + 86,400 s unless it is a loopback address. Requires: no lock but at most
  // the peer's is held.
  void ban(const IpAddress& ip, uint64_t now);

  std::mutex manual_mutex;
  std::vector<std::string> manual_peers;  // guarded by manual_mutex

  std::mutex peers_mutex;
  std::unordered_map<uint64_t, PeerRef> peers;  // guarded by peers_mutex

  std::mutex in_flight_mutex;
  // block hash -> (peer id, monotonic ns of the request); guarded by in_flight_mutex
  net::InFlight blocks_in_flight;

  std::mutex asked_mutex;
  std::unordered_map<Hash256, uint64_t, crypto::KeyedHash> asked_txs;  // txid -> monotonic ns

  std::mutex rejects_mutex;
  std::unordered_set<Hash256, crypto::KeyedHash> recent_rejects;

  std::mutex book_mutex;
  net::AddrBook addr_book;  // guarded by book_mutex

  std::mutex bans_mutex;
  std::unordered_map<IpAddress, uint64_t, crypto::KeyedHash> bans;  // IP -> unix second the ban ends

  // Held for a whole save, so two saves never write "peers.tmp" at once.
  std::mutex save_mutex;

  std::mutex resolving_mutex;
  std::set<std::string> resolving;  // manual texts whose lookup runs; guarded by resolving_mutex

  std::atomic<uint32_t> pending_connects{0};
  std::atomic<uint64_t> next_peer_id{1};
  const uint64_t local_nonce;
  std::atomic<uint16_t> listen_port{0};
  std::atomic<bool> want_mempool{false};
  // A writer gives up on a frame (and the peer) after this long; tests shorten it.
  std::atomic<uint32_t> send_timeout_ms{net::kSendTimeoutMs};
  const bool connect_only;

  // Where the "disconnecting" lines go (standard error unless replaced before networking starts).
  std::function<void(std::string_view line)> error_sink;
};

namespace net {

// 64 bits from the system's random source; a failed source stops the program.
uint64_t random_u64();
// Whether an IP is 127.0.0.0/8 or ::1.
bool is_loopback(const IpAddress& ip);
// Removes the bans ending at or before `now`. Requires: the caller holds the bans lock.
void expire_bans(std::unordered_map<IpAddress, uint64_t, crypto::KeyedHash>& bans, uint64_t now);
// Copies the book under its lock, then writes it without the lock; saves never overlap.
void save_peers(PeerManager& network, const std::filesystem::path& data_dir);

// --- connections ----------------------------------------------------------------------------------

inline constexpr uint64_t kSendQueueHighWater = 1'000'000;  // bytes; reading pauses above it

// Keeps only the characters U+0020 to U+007E.
std::string sanitize_user_agent(std::string_view text);
// The address a connection is known by: an IPv4-mapped IPv6 address becomes plain IPv4 (same
// port); any other IPv6 address loses its flow label and scope id.
SocketAddress normalize_address(const SocketAddress& address);
// The network groups of the peers' addresses.
GroupSet address_groups(const std::vector<PeerRef>& peers);

// Sets up a connected socket as a peer: options, registration, the writer, our "version", the
// reader. Registers only while the node's stop flag is clear (tested under the registry lock);
// otherwise the socket is closed and false returned.
bool start_peer(const std::shared_ptr<Node>& node, platform::Socket socket, const SocketAddress& address,
                bool inbound);
// Frames the payload with the node's magic and queues it.
void send_to_peer(Node& node, Peer& peer, std::string_view command, ByteSpan payload);
// Waits in 5 ms steps while more than 1,000,000 bytes are queued for the peer; false (stop) once
// the peer is disconnected or the node stops, true when the queue has drained enough.
bool wait_send_queue(Node& node, Peer& peer);
// Disconnects the peer and drops its registry entry (if still there) and its block requests.
void unregister_peer(Node& node, const PeerRef& peer);
// The bodies of a peer's two threads.
void writer_thread(const std::shared_ptr<Node>& node, const PeerRef& peer);
void reader_thread(const std::shared_ptr<Node>& node, const PeerRef& peer);

// --- message handling ---------------------------------------------------------------------------

inline constexpr uint64_t kNanosPerSecond = 1'000'000'000;
inline constexpr uint64_t kAddrHorizonSeconds = 1'209'600;  // "getaddr" lists addresses seen since
inline constexpr size_t kMaxAddrReply = 500;
inline constexpr uint64_t kTxReaskNanos = 30 * kNanosPerSecond;
inline constexpr size_t kMaxAskedTxs = 50'000;  // also the cap of recent_rejects
inline constexpr uint64_t kMempoolRequestGapNanos = 200'000'000;
inline constexpr size_t kMaxMempoolInv = 20'000;
inline constexpr size_t kMempoolInvPerMessage = 1000;
inline constexpr size_t kKnownInventoryLimit = 20'000;

// Runs one received message of the peer on its reader thread: go on, end quietly, or the peer's
// offence. Requires: no lock held.
HandleResult handle_message(Node& node, const PeerRef& peer, const Message& message);
// The book's entries seen after `cutoff` (unix seconds), in table order, at most `count`.
// Requires: the caller holds the book's lock.
std::vector<AddrEntry> recent_addresses(const AddrBook& book, uint64_t cutoff, size_t count);
// Drops every text of the list that parses as a socket address equal to `address`; host names and
// texts without a port stay.
void remove_manual_peer(std::vector<std::string>& manual, const SocketAddress& address);

// --- header and block download --------------------------------------------------------------------

inline constexpr size_t kMaxInFlightPerPeer = 16;
inline constexpr uint32_t kMissingDataWindow = 256;
inline constexpr uint32_t kMaxHeadersNotConnecting = 20;
inline constexpr uint64_t kBlockStallNanos = 120 * kNanosPerSecond;

// A handshaked peer as the download scheduler sees it.
struct DownloadCandidate {
  uint64_t id = 0;
  uint32_t height = 0;     // its start_height
  uint32_t in_flight = 0;  // its blocks_in_flight entries
};

// The peer that should fetch a block of `height`: among those at least that high with at most 15
// in flight, the one with the fewest; the first met wins a tie. Nothing when none qualifies.
std::optional<size_t> pick_download_peer(std::span<const DownloadCandidate> candidates, uint32_t height);
// The ids of the peers owning an entry requested more than 120 s before `now_ns`.
std::set<uint64_t> expired_requests(const InFlight& table, uint64_t now_ns);
// Every entry of the peer counts its time from `now_ns` again.
void refresh_requests(InFlight& table, uint64_t peer_id, uint64_t now_ns);
// The hashes without an entry, in order.
std::vector<Hash256> not_in_flight(const InFlight& table, const std::vector<Hash256>& hashes);
// Enters each hash as asked of the peer at `now_ns`.
void record_requests(InFlight& table, uint64_t peer_id, const std::vector<Hash256>& hashes, uint64_t now_ns);
// The peers of the snapshot whose handshake is complete, in order.
std::vector<PeerRef> handshaked_peers(const std::vector<PeerRef>& peers);

// The outcome of a "headers" message: header intake, more "getheaders" while batches are full, and
// the blocks the headers make worth fetching. Requires: no lock held.
HandleResult process_headers(Node& node, const PeerRef& peer, const std::vector<BlockHeader>& headers);
// Queues "getheaders" with the chain's locator, `extra` in front when given. Requires: no lock held.
void send_getheaders(Node& node, Peer& peer, const Hash256* extra = nullptr);
// One run of the download scheduler: spreads the best header chain's missing blocks over the
// handshaked peers, at most 16 in flight each. Requires: no lock held.
void request_blocks(Node& node);

// --- relay -----------------------------------------------------------------------------------------

// Announces the active tip as one "headers" to every handshaked peer and forgets recent rejects;
// nothing while the chain is not synced. Requires: no lock held.
void announce_tip(Node& node);
// Announces a transaction to each handshaked peer that did not know it (to every one with `force`).
// Requires: no lock held.
void relay_tx(Node& node, const Hash256& txid, bool force);
// Sends the txids to the peer as "inv" messages of at most `limit` items each.
void send_inv(Node& node, Peer& peer, std::span<const Hash256> txids, size_t limit);

// --- outbound connections and seeds ------------------------------------------------------------

inline constexpr size_t kOutboundTarget = 8;
inline constexpr uint32_t kConnectTimeoutMs = 5000;
inline constexpr uint64_t kManualPassNanos = 5 * kNanosPerSecond;
inline constexpr uint64_t kSeedIntervalAloneNanos = 60 * kNanosPerSecond;
inline constexpr uint64_t kSeedIntervalNanos = 600 * kNanosPerSecond;
inline constexpr size_t kSeedBookThreshold = 8;

// What one maintenance tick hands the connection steps.
struct Tick {
  std::vector<PeerRef> snapshot;  // every registered peer at the tick's start
  uint64_t now = 0;               // monotonic ns
  std::optional<uint64_t> last_manual_pass;
  std::optional<uint64_t> last_seed_lookup;
};

// Whether a peer of the snapshot has the address as its address or its announced listening address.
bool is_connected(const std::vector<PeerRef>& snapshot, const SocketAddress& address);
// A manual peer text as it is dialled: unchanged when it is a socket address or has a port; the
// network's port appended to a text without a colon, and to a bare IPv6 address in brackets.
std::string manual_peer_text(std::string_view text, uint16_t p2p_port);
// Whether a seed lookup starts now: more than 60 s since the last with no peer at all, more than
// 600 s while the book holds fewer than 8 entries, never with 8 or more.
bool seed_due(size_t peer_count, size_t book_size, std::optional<uint64_t> last_lookup, uint64_t now);
// Whether the outbound peers and attempts in progress fall short of 8.
bool wants_outbound(size_t outbound_peers, uint32_t pending);

// Starts one outbound attempt on a thread of its own; counted in pending_connects until it ends.
void connect_to(const std::shared_ptr<Node>& node, const SocketAddress& address);
// The body of one attempt: connect within 5 s and start the peer, or count a failure.
void connect_thread(const std::shared_ptr<Node>& node, const SocketAddress& address);
// Resolves every DNS seed of the network into the address book.
void seed_thread(const std::shared_ptr<Node>& node);
// Dials the manual peers not connected; host names are resolved on a thread of their own, one
// lookup per text at a time. Runs when the last pass is more than 5 s old.
void connect_manual_peers(const std::shared_ptr<Node>& node, Tick& tick);
// Starts a seed lookup when one is due (never with -connect).
void seed_if_needed(const std::shared_ptr<Node>& node, Tick& tick);
// Starts at most one automatic attempt towards 8 outbound peers (never with -connect).
void top_up_outbound(const std::shared_ptr<Node>& node, Tick& tick);

// --- maintenance loop --------------------------------------------------------------------------------

inline constexpr uint64_t kTickMs = 250;
inline constexpr uint64_t kFirstPingSeconds = 2;
inline constexpr uint64_t kPingIntervalNanos = 60 * kNanosPerSecond;
inline constexpr uint64_t kPingTimeoutNanos = 180 * kNanosPerSecond;
inline constexpr uint64_t kHandshakeTimeoutNanos = 20 * kNanosPerSecond;
inline constexpr uint64_t kAskedTxSeconds = 5;
inline constexpr uint64_t kPeriodicNanos = 60 * kNanosPerSecond;

enum class PingAction : uint8_t { Nothing, Ping, Disconnect };

// What the loop does with a peer at `now` (monotonic ns): ping it, drop it, or nothing.
PingAction ping_action(const PeerState& state, uint64_t connected_at, uint64_t now);
// Removes the asked transactions 5 whole seconds old or older; whether any went.
bool expire_asked(std::unordered_map<Hash256, uint64_t, crypto::KeyedHash>& asked, uint64_t now);
// Every 250 ms: pings, time-outs, stalled downloads, block requests, transaction requests, memory
// pool requests, outbound connections; every minute the book saved, bans expired and a random peer
// asked for headers. Ends with the stop flag, saving the book and disconnecting everybody.
void maintenance_thread(const std::shared_ptr<Node>& node);

// --- start and listener -------------------------------------------------------------------------------

inline constexpr size_t kMaxInboundPerIp = 4;
inline constexpr size_t kInboundEvictAt = 100;

struct Admission {
  enum class Kind : uint8_t { Admit, Refuse, Evict };
  Kind kind = Kind::Admit;
  uint64_t evict = 0;  // the peer id to make room with (Evict)
};

// Whether an inbound connection from `ip` is admitted, refused, or admitted once the newest member
// of the largest network group of at least 2 goes. `inbound` is the registry's inbound peers.
// Requires: the caller holds the bans lock.
Admission admit_inbound(const std::vector<PeerRef>& inbound, const IpAddress& ip,
                        const std::unordered_map<IpAddress, uint64_t, crypto::KeyedHash>& bans, uint64_t now);
// Loads the book, listens on `listen` when given (a failure is one line, then no listener), and
// starts the listener and the maintenance thread.
void start(const std::shared_ptr<Node>& node, std::optional<SocketAddress> listen);
// Accepts and admits inbound connections until the stop flag is seen.
void listener_thread(const std::shared_ptr<Node>& node, platform::Listener& listener);

}  // namespace net
}  // namespace fenk
