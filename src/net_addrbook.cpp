// The address book's rules and the peers file.
#include <limits>
#include <string>

#include "src/lib/json_value.h"
#include "src/net.h"
#include "src/platform/file.h"

namespace fenk::net {

Bytes network_group(const IpAddress& ip) {
  const auto octets = ip.octets();
  const size_t n = ip.is_v4() ? 2 : 4;
  return Bytes(octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(n));
}

// IPv6 passes only when its top three bits are 001, meaning a first byte from 0x20 to 0x3F. IPv4
// is accepted unless it falls in one of the listed ranges. Note that c is the second octet and d
// the third.
bool is_routable(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.is_v4()) return (b[0] & 0xE0) == 0x20;
  const uint8_t a = b[0], c = b[1], d = b[2];
  if (a == 0 || a == 10 || a == 127) return false;
  if (a == 169 && c == 254) return false;
  if (a == 172 && c >= 16 && c <= 31) return false;
  if (a == 192 && c == 168) return false;
  if (a == 192 && c == 0 && d == 2) return false;
  if (a == 198 && c == 51 && d == 100) return false;
  if (a == 203 && c == 0 && d == 113) return false;
  if (a == 100 && c >= 64 && c <= 127) return false;
  if (a >= 224) return false;
  return true;
}

// A known address only has its seen time moved forward; tried, ok and fails survive, so hearing of
// it again does not shorten its wait in is_candidate.
void add_address(AddrBook& book, const SocketAddress& address, uint64_t time) {
  if (auto it = book.find(address); it != book.end()) {
    it->second.seen = std::max(it->second.seen, time);
    return;
  }
  if (book.size() >= kMaxAddrBook) {
    auto victim = book.end();
    for (auto it = book.begin(); it != book.end(); ++it) {
      // An entry with a nonzero ok is never evicted. Among the rest the smallest seen goes, and on
      // a tie the first one met.
      if (it->second.ok != 0) continue;
      if (victim == book.end() || it->second.seen < victim->second.seen) victim = it;
    }
    if (victim == book.end()) return;  // every entry was reached once: keep them all
    book.erase(victim);
  }
  book.emplace(address, AddrInfo{time, 0, 0, 0});
}

bool is_candidate(const SocketAddress& address, const AddrInfo& info, uint64_t now, bool test_groups,
                  const GroupSet& groups) {
  // The wait doubles with each failure: 30 for none, 240 for three, and 30720 from ten on. The cap
  // also keeps the shift below the width of the type.
  const uint64_t wait = uint64_t{30} << std::min<uint32_t>(info.fails, 10);
  // A damaged file can hold a `tried` so large that the sum wraps: such an entry is never due.
  if (info.tried > std::numeric_limits<uint64_t>::max() - wait) return false;
  // An entry is due from exactly tried + wait onwards.
  if (now < info.tried + wait) return false;
  if (test_groups && groups.count(network_group(address.ip)) != 0) return false;
  return true;
}

// A failure at the kept limit erases the entry, even one with a nonzero ok, so iterators to it do
// not survive this call.
void record_failure(AddrBook& book, const SocketAddress& address) {
  auto it = book.find(address);
  if (it == book.end()) return;
  if (it->second.fails >= kMaxFailsKept) {
    book.erase(it);
  } else {
    ++it->second.fails;
  }
}

// Keeps the order of the pairs and gives [] for none. The key names must match those parse_info
// looks up, since it refuses a record lacking any of the four.
std::string peers_json(const AddrPairs& pairs) {
  std::string out = "[";
  bool first = true;
  for (const auto& [address, info] : pairs) {
    if (!first) out += ',';
    first = false;
    out += "[\"";
    out += address.to_string();  // digits, dots, colons and brackets: nothing to escape
    out += "\",{\"seen\":" + std::to_string(info.seen) + ",\"tried\":" + std::to_string(info.tried) +
           ",\"ok\":" + std::to_string(info.ok) + ",\"fails\":" + std::to_string(info.fails) + "}]";
  }
  out += ']';
  return out;
}

namespace {

std::optional<uint64_t> unsigned_number(const nlohmann::json& v, uint64_t max) {
  // Negative numbers, fractions and numbers in quotes are refused here, not converted.
  if (!v.is_number_unsigned()) return std::nullopt;
  const uint64_t n = v.get<uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

std::optional<AddrInfo> parse_info(const nlohmann::json& v) {
  constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  std::optional<uint64_t> seen, tried, ok, fails;
  // Two forms are read: an array in the fixed order seen, tried, ok, fails, and the object form
  // that peers_json writes.
  if (v.is_array()) {
    if (v.size() != 4) return std::nullopt;
    seen = unsigned_number(v[0], kU64);
    tried = unsigned_number(v[1], kU64);
    ok = unsigned_number(v[2], kU64);
    fails = unsigned_number(v[3], kU32);
  } else if (v.is_object()) {
    // The reader refused repeated keys, so each key is here at most once; others are ignored.
    auto field = [&](const char* name, uint64_t max) -> std::optional<uint64_t> {
      auto it = v.find(name);
      if (it == v.end()) return std::nullopt;
      return unsigned_number(*it, max);
    };
    seen = field("seen", kU64);
    tried = field("tried", kU64);
    ok = field("ok", kU64);
    fails = field("fails", kU32);
  } else {
    return std::nullopt;
  }
  if (!seen || !tried || !ok || !fails) return std::nullopt;
  // The cast loses nothing, because fails was already held to the 32-bit maximum.
  return AddrInfo{*seen, *tried, *ok, static_cast<uint32_t>(*fails)};
}

}  // namespace

// One malformed element refuses the whole list, so a caller never gets part of a damaged file.
std::optional<AddrPairs> parse_peers_json(std::span<const uint8_t> text) {
  auto doc = json::parse_value(text, json::RepeatedKeys::Refuse);
  if (!doc || !doc->is_array()) return std::nullopt;
  AddrPairs pairs;
  for (const auto& element : *doc) {
    if (!element.is_array() || element.size() != 2 || !element[0].is_string()) return std::nullopt;
    auto address = SocketAddress::parse(element[0].get_ref<const std::string&>());
    if (!address) return std::nullopt;
    auto info = parse_info(element[1]);
    if (!info) return std::nullopt;
    // Elements past the limit are dropped but still checked, so a bad one there also refuses the
    // list.
    if (pairs.size() < kMaxAddrBook) pairs.emplace_back(*address, *info);
  }
  return pairs;
}

bool write_peers_file(const std::filesystem::path& data_dir, const AddrPairs& pairs) {
  const std::string text = peers_json(pairs);
  const auto tmp = data_dir / "peers.tmp";
  auto file = platform::create_private(tmp);
  if (!file) return false;
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // The order matters: the text must be written, synced and closed before the rename, so that a
  // failure up to here leaves the previous peers.json in place.
  if (!file->cut(0) || !file->write_all(bytes) || !file->sync() || !file->close()) return false;
  // From here the new file is in place, so the result of the folder sync does not change the
  // return value.
  if (!platform::replace_file(tmp, data_dir / "peers.json")) return false;
  (void)platform::sync_folder(data_dir);
  return true;
}

// Every early return leaves the book as it was, and the caller is not told why nothing was loaded.
void load_peers(const std::filesystem::path& data_dir, AddrBook& book) {
  auto file = platform::open_read(data_dir / "peers.json");
  if (!file) return;
  auto size = file->size();
  if (!size) return;
  Bytes text(static_cast<size_t>(*size));
  auto got = file->read_all(text);
  if (!got || *got != text.size()) return;
  auto pairs = parse_peers_json(text);
  if (!pairs) return;
  // A record from the file replaces one already in the book, and if the file repeats an address
  // the last one wins.
  for (const auto& [address, info] : *pairs) book.insert_or_assign(address, info);
}

}  // namespace fenk::net
