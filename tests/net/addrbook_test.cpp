// The address book's rules and the peers file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "src/net.h"
#include "src/platform/file.h"
#include "tests/wallet/temp_folder.h"

namespace fenk::net {
namespace {

// EXPECT is used because ASSERT cannot return from a function with a result. Bad text therefore
// marks the test as failed and goes on with a default address.
SocketAddress addr(const std::string& text) {
  auto a = SocketAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(SocketAddress{});
}

SocketAddress nth_address(uint32_t n) {
  return addr("10." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + "." +
              std::to_string(n & 0xFF) + ":1");
}

// The span only points into the string, so the string must outlive its use. A temporary passed
// directly in a call lives until the full expression ends, which is enough for the parser calls
// below.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(Routability, Boundaries) {
  const struct {
    const char* ip;
    bool routable;
  } cases[] = {
      {"100.63.255.255", true}, {"100.64.0.0", false},    {"100.127.255.255", false}, {"100.128.0.0", true},
      {"172.15.0.1", true},     {"172.16.0.1", false},    {"172.31.255.255", false},  {"172.32.0.1", true},
      {"192.0.3.1", true},      {"192.0.2.1", false},     {"198.18.0.1", true},       {"198.51.100.1", false},
      {"203.0.113.7", false},   {"203.0.114.1", true},    {"0.1.2.3", false},         {"10.0.0.1", false},
      {"127.0.0.1", false},     {"169.254.1.1", false},   {"169.253.1.1", true},      {"192.168.1.1", false},
      {"223.255.255.255", true}, {"224.0.0.1", false},    {"255.255.255.255", false}, {"8.8.8.8", true},
      {"2001:db8::1", true},    {"3fff::1", true},        {"4000::1", false},         {"1fff::1", false},
      {"fc00::1", false},       {"::ffff:1.2.3.4", false}, {"::1", false},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.ip);
    // This has to stop the test, because the next line dereferences the result.
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(is_routable(*ip), c.routable) << c.ip;
  }
}

TEST(NetworkGroup, LengthsKeepFamiliesApart) {
  EXPECT_EQ(network_group(*IpAddress::parse("203.0.113.7")), (Bytes{203, 0}));
  EXPECT_EQ(network_group(*IpAddress::parse("2001:db8::1")), (Bytes{0x20, 0x01, 0x0d, 0xb8}));
  EXPECT_NE(network_group(*IpAddress::parse("0.0.1.1")), network_group(*IpAddress::parse("::1")));
}

TEST(AddAddress, RaisesSeenOnlyAndKeepsPortsApart) {
  AddrBook book;
  const auto a = addr("192.0.3.1:9483");
  add_address(book, a, 100);
  book[a].tried = 5;
  book[a].ok = 6;
  book[a].fails = 2;
  // A smaller time must leave seen at 100, and the 200 further down must raise it. The other three
  // fields are set beforehand so that an add which rebuilt the entry would show.
  add_address(book, a, 50);
  EXPECT_EQ(book[a], (AddrInfo{100, 5, 6, 2}));
  add_address(book, a, 200);
  EXPECT_EQ(book[a], (AddrInfo{200, 5, 6, 2}));
  add_address(book, addr("192.0.3.1:9484"), 1);
  EXPECT_EQ(book.size(), 2u);
}

TEST(AddAddress, FullBookEvictsFirstOldestNeverReached) {
  AddrBook book;
  for (uint32_t i = 0; i < kMaxAddrBook; ++i) {
    // Even entries have ok = 1 and count as reached, odd ones have ok = 0 and may be evicted.
    // Times start at 1000, above the 10 given to the three chosen entries below.
    book.emplace(nth_address(i), AddrInfo{1000 + i, 0, i % 2 == 0 ? 1u : 0u, 0});
  }
  // Three never-reached entries tie on the smallest seen.
  for (uint32_t i : {1u, 3u, 5u}) book[nth_address(i)].seen = 10;
  // The expected victim is read from the book's own iteration order, because that order breaks the
  // tie. Working it out from the numbers would tie the test to how addresses compare.
  SocketAddress expected_victim;
  for (const auto& [a, info] : book) {
    if (info.ok == 0 && info.seen == 10) {
      expected_victim = a;
      break;
    }
  }
  const auto fresh = addr("192.0.3.1:1");
  add_address(book, fresh, 5000);
  EXPECT_EQ(book.size(), kMaxAddrBook);
  EXPECT_EQ(book.count(expected_victim), 0u);
  EXPECT_EQ(book.at(fresh), (AddrInfo{5000, 0, 0, 0}));
  // Exactly one of the three tied entries may go, so two must remain.
  uint32_t left = 0;
  for (uint32_t i : {1u, 3u, 5u}) left += static_cast<uint32_t>(book.count(nth_address(i)));
  EXPECT_EQ(left, 2u);
}

// With ok = 1 in all entries there is nothing to evict, so the new address is turned away although
// its time of 5000 is far later than the 1 of those held.
TEST(AddAddress, WhollyReachedBookDropsNewAddress) {
  AddrBook book;
  for (uint32_t i = 0; i < kMaxAddrBook; ++i) book.emplace(nth_address(i), AddrInfo{1, 0, 1, 0});
  add_address(book, addr("192.0.3.1:1"), 5000);
  EXPECT_EQ(book.size(), kMaxAddrBook);
  EXPECT_EQ(book.count(addr("192.0.3.1:1")), 0u);
}

// An address may be dialled again once 30 << min(fails, 10) seconds have passed since tried. Ten
// failures give 30 * 1024 = 30,720 seconds, and twelve give the same. With tried at the maximum
// minus 10, adding 30 in 64 bits would wrap to 19 and look long past, so those rows must be
// refused.
TEST(Candidate, BackOffGroupsAndSaturation) {
  const uint64_t now = 1'000'000;
  const auto a = addr("192.0.3.1:9483");
  const GroupSet none;
  const struct {
    AddrInfo info;
    bool candidate;
  } cases[] = {
      {{0, 0, 0, 0}, true},                                        // never tried
      {{0, now - 29, 0, 0}, false},                                 // 30 s back-off not over
      {{0, now - 30, 0, 0}, true},
      {{0, now - 30'719, 0, 10}, false},                            // 30 << 10
      {{0, now - 30'720, 0, 10}, true},
      {{0, now - 30'719, 0, 12}, false},                            // capped at 10
      {{0, now - 30'720, 0, 12}, true},
      {{0, std::numeric_limits<uint64_t>::max() - 10, 0, 0}, false},  // the sum would wrap
      {{0, std::numeric_limits<uint64_t>::max(), 0, 12}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_candidate(a, c.info, now, true, none), c.candidate) << c.info.tried << " " << c.info.fails;
  }
  const GroupSet groups = {network_group(a.ip)};
  EXPECT_FALSE(is_candidate(a, AddrInfo{}, now, true, groups));
  EXPECT_TRUE(is_candidate(a, AddrInfo{}, now, false, groups));
  EXPECT_TRUE(is_candidate(addr("192.1.3.1:1"), AddrInfo{}, now, true, groups));
}

TEST(RecordFailure, TwelveSurvivesThirteenthRemoves) {
  AddrBook book;
  const auto a = addr("192.0.3.1:9483");
  // Starting at 11 failures puts the first call on the last count that is kept, 12, and the second
  // call on the one that removes the entry.
  book[a] = AddrInfo{1, 2, 3, 11};
  record_failure(book, a);
  EXPECT_EQ(book.at(a).fails, 12u);
  record_failure(book, a);
  EXPECT_EQ(book.count(a), 0u);
  record_failure(book, a);  // absent: nothing happens
  EXPECT_TRUE(book.empty());
}

// Pins the text byte for byte: keys in a fixed order, no spaces, IPv6 in lower case inside
// brackets, and the largest 64-bit and 32-bit values as plain digits. Reading the text back must
// give the same pairs in the same order.
TEST(PeersJson, ExactBytes) {
  EXPECT_EQ(peers_json({}), "[]");
  const AddrPairs pairs = {{addr("192.0.2.1:9483"), AddrInfo{1, 2, 3, 4}},
                           {addr("[2001:DB8::1]:1"), AddrInfo{18446744073709551615u, 0, 0, 4294967295u}}};
  EXPECT_EQ(peers_json(pairs),
            "[[\"192.0.2.1:9483\",{\"seen\":1,\"tried\":2,\"ok\":3,\"fails\":4}],"
            "[\"[2001:db8::1]:1\",{\"seen\":18446744073709551615,\"tried\":0,\"ok\":0,\"fails\":4294967295}]]");
  auto back = parse_peers_json(bytes_of(peers_json(pairs)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, pairs);
}

// An entry is an address with a port, followed by either an object or an array of four numbers in
// the order seen, tried, ok, fails. Object keys may come in any order and unknown ones are
// ignored, but a repeated key refuses the text even when it is unknown. Numbers must be plain
// whole digits within range: 64 bits for seen, 32 bits for fails.
TEST(PeersJson, LoaderAcceptsOrRefuses) {
  const std::string entry = "\"192.0.2.1:9483\"";
  const struct {
    std::string text;
    bool loads;
  } cases[] = {
      {"[]", true},
      {" \n[ ]\t", true},
      {"[[" + entry + ",{\"fails\":4,\"ok\":3,\"tried\":2,\"seen\":1}]]", true},
      {"[[" + entry + ",{\"seen\":1,\"tried\":2,\"ok\":3,\"fails\":4,\"extra\":[1,{}]}]]", true},
      {"[[" + entry + ",[1,2,3,4]]]", true},
      {"[[" + entry + ",[1,2,3]]]", false},
      {"[[" + entry + ",[1,2,3,4,5]]]", false},
      {"[[\"192.0.2.1\",[1,2,3,4]]]", false},  // no port
      {"[[\"192.0.2.1:9483\",[1,2,3,4],1]]", false},
      {"[[" + entry + "]]", false},
      {"[[" + entry + ",{\"seen\":1,\"tried\":2,\"ok\":3}]]", false},  // missing key
      {"[[" + entry + ",{\"seen\":1,\"tried\":2,\"ok\":3,\"fails\":4,\"ok\":3}]]", false},  // repeated key
      {"[[" + entry + ",{\"seen\":1,\"tried\":2,\"ok\":3,\"fails\":4,\"x\":1,\"x\":1}]]", false},
      {"[[" + entry + ",[-1,2,3,4]]]", false},
      {"[[" + entry + ",[1.0,2,3,4]]]", false},
      {"[[" + entry + ",[1e3,2,3,4]]]", false},
      {"[[" + entry + ",[18446744073709551616,2,3,4]]]", false},
      {"[[" + entry + ",[18446744073709551615,2,3,4294967295]]]", true},
      {"[[" + entry + ",[1,2,3,4294967296]]]", false},
      {"[[" + entry + ",[\"1\",2,3,4]]]", false},
      {"[[" + entry + ",[1,2,3,4]]] x", false},  // trailing text
      {"[[" + entry + ",[1,2,3,4]]][]", false},
      {"{}", false},
      {"", false},
      {"[[\"192.0.2.1:9483\xff\",[1,2,3,4]]]", false},  // invalid UTF-8
      {"[[1,[1,2,3,4]]]", false},
      {std::string(200, '[') + std::string(200, ']'), false},  // deep nesting
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_peers_json(bytes_of(c.text)).has_value(), c.loads) << c.text.substr(0, 120);
  }
}

TEST(PeersJson, FirstEightThousandAndRepeats) {
  AddrPairs pairs;
  // One pair more than the book may hold is written. The parser must drop the surplus from the end
  // instead of refusing the text, so the last one kept is number kMaxAddrBook - 1.
  for (uint32_t i = 0; i < kMaxAddrBook + 1; ++i) pairs.emplace_back(nth_address(i), AddrInfo{i, 0, 0, 0});
  auto loaded = parse_peers_json(bytes_of(peers_json(pairs)));
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), kMaxAddrBook);
  EXPECT_EQ(loaded->back().first, nth_address(kMaxAddrBook - 1));

  testing::TempFolder dir;
  // The first address appears twice, with times 1 and 3, and must end as one entry holding 3.
  write_text(dir / "peers.json",
             "[[\"192.0.2.1:1\",[1,0,0,0]],[\"192.0.2.2:1\",[2,0,0,0]],[\"192.0.2.1:1\",[3,0,0,0]]]");
  AddrBook book;
  load_peers(dir.path(), book);
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book.at(addr("192.0.2.1:1")).seen, 3u);
}

TEST(PeersFile, SaveLoadAndBadFilesLeaveBookEmpty) {
  testing::TempFolder dir;
  AddrBook book;
  load_peers(dir.path(), book);  // missing
  EXPECT_TRUE(book.empty());

  const AddrPairs pairs = {{addr("192.0.2.1:9483"), AddrInfo{1, 2, 3, 4}}};
  ASSERT_TRUE(write_peers_file(dir.path(), pairs));
  EXPECT_EQ(test_temp::read_file(dir / "peers.json"), peers_json(pairs));
  // The temporary name must be gone after a successful write, since only peers.json is meant to
  // stay behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "peers.tmp"));
  load_peers(dir.path(), book);
  EXPECT_EQ(book.size(), 1u);

  // The first entry is good and the second is not. The book must stay empty, so a file is taken
  // whole or not at all.
  write_text(dir / "peers.json", "[[\"192.0.2.1:9483\",[1,2,3,4]],[\"bad\",[1,2,3,4]]]");
  AddrBook other;
  load_peers(dir.path(), other);
  EXPECT_TRUE(other.empty());
}

TEST(PeersFile, OldFileKeptWhenTempCannotBeMade) {
  testing::TempFolder dir;
  const AddrPairs old_pairs = {{addr("192.0.2.1:9483"), AddrInfo{1, 2, 3, 4}}};
  ASSERT_TRUE(write_peers_file(dir.path(), old_pairs));
  // A folder where "peers.tmp" belongs stops the write even for root.
  std::filesystem::create_directory(dir / "peers.tmp");
  // Writing an empty list makes a lost file visible: had it replaced the old one, peers.json would
  // read "[]" instead of the earlier entry.
  EXPECT_FALSE(write_peers_file(dir.path(), {}));
  EXPECT_EQ(test_temp::read_file(dir / "peers.json"), peers_json(old_pairs));
}

}  // namespace
}  // namespace fenk::net
