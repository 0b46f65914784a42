/*
 * Checks that parsing and writing of IP and socket addresses agree. A fixed table pins which texts
 * are taken and the one spelling each is written back in, a few direct cases cover the address
 * family and the fields the text leaves out, and seeded random addresses go out as text and back.
 * The tests share no state, so each can run alone.
 */
#include "src/platform/socket_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fenk {
namespace {

// One row of the table: a text to parse and the exact spelling expected back, which may differ
// from the input.
struct TextCase {
  const char* text;
  const char* written;  // nullptr: refused
};

TEST(SocketAddressText, AcceptOrRefuse) {
  const std::vector<TextCase> cases = {
      {"192.0.2.1:9483", "192.0.2.1:9483"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:99999999999", nullptr},
      {"01.2.3.4:1", nullptr},
      {"1.2.3.04:1", nullptr},
      {"1.2.3.00:1", nullptr},
      {"256.1.1.1:1", nullptr},
      {"1.2.3:1", nullptr},
      {"1.2.3.4.5:1", nullptr},
      {"1..3.4:1", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:x", nullptr},
      {"1.2.3.4:+1", nullptr},
      {"1.2.3.4:-1", nullptr},
      {" 1.2.3.4:1", nullptr},
      {"1.2.3.4:1 ", nullptr},
      {"example.com:9483", nullptr},
      {"[::]:0", "[::]:0"},
      {"[::1]:1", "[::1]:1"},
      {"[2001:DB8::1]:1", "[2001:db8::1]:1"},
      {"[2001:0db8:0000:0000:0000:0000:0000:0001]:5", "[2001:db8::1]:5"},
      {"[0:0:0:0:0:0:0:0]:1", "[::]:1"},
      {"[2001:db8:0:0:1:0:0:1]:5", "[2001:db8::1:0:0:1]:5"},  // the first of two equal runs
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},              // the longest run
      {"[2001:db8:0:1:1:1:1:1]:5", "[2001:db8:0:1:1:1:1:1]:5"},  // a lone zero group stays
      {"[1:2:3:4:5:6:7::]:5", "[1:2:3:4:5:6:7:0]:5"},
      {"[::2:3:4:5:6:7:8]:5", "[0:2:3:4:5:6:7:8]:5"},
      {"[1::]:5", "[1::]:5"},
      {"[::ffff:192.0.2.1]:5", "[::ffff:192.0.2.1]:5"},
      {"[::FFFF:c000:0201]:5", "[::ffff:192.0.2.1]:5"},
      {"[0:0:0:0:0:ffff:192.0.2.1]:5", "[::ffff:192.0.2.1]:5"},
      {"[::192.0.2.1]:5", "[::c000:201]:5"},
      {"[1:2:3:4:5:6:1.2.3.4]:5", "[1:2:3:4:5:6:102:304]:5"},
      {"[1::2::3]:5", nullptr},
      {"[:::]:5", nullptr},
      {"[:1::]:5", nullptr},
      {"[1::2:]:5", nullptr},
      {"[1:2:3:4:5:6:7:8:9]:5", nullptr},
      {"[1:2:3:4:5:6:7::8]:5", nullptr},  // "::" must stand for at least one group
      {"[1:2:3:4:5:6:7]:5", nullptr},
      {"[12345::]:5", nullptr},
      {"[g::]:5", nullptr},
      {"[::1]", nullptr},
      {"[::1]:", nullptr},
      {"::1:5", nullptr},
      {"[1.2.3.4]:5", nullptr},
      {"[::1%1]:5", nullptr},
      {"[::1.2.3.04]:5", nullptr},
      {"[1.2.3.4::]:5", nullptr},
      {"[::1.2.3.4:5]:5", nullptr},
      {"[::1]:65536", nullptr},
      {"[]:5", nullptr},
      {"", nullptr},
      {":", nullptr},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<SocketAddress> a = SocketAddress::parse(c.text);
    if (c.written == nullptr) {
      // The streamed part runs only when the expectation fails, that is when a holds a value, so
      // an empty optional is not dereferenced here.
      EXPECT_FALSE(a.has_value()) << a->to_string();
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->to_string(), c.written);
    // The written form must itself parse to an equal address. Two optionals are compared, so a
    // refusal of that text fails as well.
    EXPECT_EQ(SocketAddress::parse(a->to_string()), a);
  }
}

TEST(SocketAddressText, FamiliesNeverMix) {
  const auto v4 = SocketAddress::parse("192.0.2.1:5");
  const auto mapped = SocketAddress::parse("[::ffff:192.0.2.1]:5");
  ASSERT_TRUE(v4 && mapped);
  EXPECT_TRUE(v4->ip.is_v4());
  EXPECT_FALSE(mapped->ip.is_v4());
  EXPECT_TRUE(mapped->ip.is_v4_mapped());
  // The same four IPv4 bytes are present in both, yet they differ, because one is a 4-byte address
  // and the other a 16-byte one.
  EXPECT_NE(v4->ip, mapped->ip);
  EXPECT_EQ(v4->ip.octets().size(), 4u);
  EXPECT_EQ(mapped->ip.octets().size(), 16u);
  // Flow label and scope id take part in equality but not in the text.
  SocketAddress scoped = *SocketAddress::parse("[fe80::1]:5");
  scoped.scope_id = 3;
  EXPECT_NE(scoped, *SocketAddress::parse("[fe80::1]:5"));
  EXPECT_EQ(scoped.to_string(), "[fe80::1]:5");
}

TEST(IpAddressText, BareAddresses) {
  EXPECT_EQ(IpAddress::parse("2001:db8::1")->to_string(), "2001:db8::1");
  EXPECT_EQ(IpAddress::parse("127.0.0.5")->to_string(), "127.0.0.5");
  // Brackets and a port belong to the socket address form, and a host name is not looked up by the
  // parser.
  EXPECT_FALSE(IpAddress::parse("[::1]"));
  EXPECT_FALSE(IpAddress::parse("1.2.3.4:5"));
  EXPECT_FALSE(IpAddress::parse("localhost"));
}

TEST(SocketAddressText, RandomRoundTrip) {
  const uint64_t seed = 0x5EED1919;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 5000; ++i) {
    // Just the address and port are filled in. The fields missing from the text keep their
    // defaults, otherwise the comparison after parsing could not hold.
    SocketAddress a;
    a.port = static_cast<uint16_t>(rng());
    if (rng() % 3 == 0) {
      std::array<uint8_t, 4> b{};
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      a.ip = IpAddress::v4(b);
    } else {
      std::array<uint8_t, 16> b{};
      // Mostly zero groups, so that runs of every length and position occur.
      for (size_t g = 0; g < 8; ++g) {
        const uint64_t r = rng();
        // About one group in three gets a value, taken from bits 8 to 23 of the draw so that it
        // does not depend directly on the remainder test.
        const uint16_t v = r % 3 == 0 ? static_cast<uint16_t>(r >> 8) : 0;
        // High byte first: a group of 0x2001 becomes the bytes 0x20, 0x01.
        b[2 * g] = static_cast<uint8_t>(v >> 8);
        b[2 * g + 1] = static_cast<uint8_t>(v);
      }
      if (rng() % 8 == 0) {  // IPv4-mapped
        // The last four bytes keep what the loop gave them and become the IPv4 part.
        std::fill(b.begin(), b.begin() + 10, 0);
        b[10] = b[11] = 0xFF;
      }
      a.ip = IpAddress::v6(b);
    }
    const std::string text = a.to_string();
    const auto back = SocketAddress::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, a) << text;
    ASSERT_EQ(back->to_string(), text);
  }
}

}  // namespace
}  // namespace fenk
