// The request parser's framing and limits, the reply head and the date.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "src/lib/http.h"

namespace fenk::http {
namespace {

using State = RequestParser::State;

// Views the text's memory without copying, so the result must not outlive the text. A temporary
// string passed inside a feed() call lasts until that call returns.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct Parsed {
  State state;
  // An owned copy, because the parser whose body it comes from is gone once parse_whole returns.
  std::string body;
};

// Feeds everything in one call and does not call finish(), so cut-off input shows as Head or Body
// instead of Malformed.
Parsed parse_whole(std::string_view text) {
  RequestParser parser;
  const State state = parser.feed(bytes_of(text));
  return {state, std::string(parser.body().view())};
}

// Each row gives the state after one feed and the body gathered by then. Bytes past the declared
// length stay out of the body: length 3 with abcdef leaves abc. Chunk sizes are hexadecimal, so 1a
// takes 26 bytes, and the 17-digit size is 2^64, one more than 64 bits hold. Two equal lengths are
// accepted, two different ones are not.
TEST(Http, FramingTable) {
  const struct {
    const char* name;
    std::string text;
    State state;
    // Checked for pending and malformed rows too: a chunk of size 1 followed by abc keeps the a,
    // then fails because b stands where the line end belongs.
    std::string body;
  } cases[] = {
      {"length", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", State::Complete, "abc"},
      {"no body", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", State::Complete, ""},
      {"length pending", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", State::Body, "ab"},
      {"headers pending", "POST / HTTP/1.1\r\nContent-Le", State::Head, ""},
      {"cr pending", "POST / HTTP/1.1\r", State::Head, ""},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1a\r\n" + std::string(26, 'z') +
                      "\r\n0\r\n\r\n",
       State::Complete, "abc" + std::string(26, 'z')},
      {"chunked beats length",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: Chunked\r\n\r\n2;ext=1\r\nab\r\n0\r\nTrailer: x\r\n\r\n",
       State::Complete, "ab"},
      {"same length twice", "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab", State::Complete, "ab"},
      {"bare lf in head", "POST / HTTP/1.1\nContent-Length: 0\r\n\r\n", State::Malformed, ""},
      {"bare cr in head", "POST / HTTP/1.1\r\nA: b\rc\r\n\r\n", State::Malformed, ""},
      {"folded header", "POST / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", State::Malformed, ""},
      {"space before colon", "POST / HTTP/1.1\r\nA : b\r\n\r\n", State::Malformed, ""},
      {"no colon", "POST / HTTP/1.1\r\nAb\r\n\r\n", State::Malformed, ""},
      {"bad request line", "POST /\r\n\r\n", State::Malformed, ""},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", State::Malformed, ""},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", State::Malformed, ""},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", State::Malformed, ""},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", State::Malformed, ""},
      {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", State::Malformed, ""},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", State::Malformed, ""},
      {"empty chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", State::Malformed, ""},
      {"chunk size overflow", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       State::Malformed, ""},
      {"chunk without its line end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc", State::Malformed,
       "a"},
      {"incomplete chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", State::Body, "ab"},
  };
  // The checks do not stop the loop, so one run reports every failing row by its name.
  for (const auto& c : cases) {
    const Parsed p = parse_whole(c.text);
    EXPECT_EQ(p.state, c.state) << c.name;
    EXPECT_EQ(p.body, c.body) << c.name;
  }
}

// The name keeps its letter case. Spaces and tabs before the value are dropped while the one after
// it stays, hence "Bearer x " with its last blank. The Expect value is matched without regard to
// case and needs no blank after the colon.
TEST(Http, HeadersKeepNamesAndDropLeadingBlanks) {
  RequestParser parser;
  ASSERT_EQ(parser.feed(bytes_of("GET /p HTTP/1.0\r\naUTHORIZATION: \t Bearer x \r\nExpect:100-CONTINUE\r\n\r\n")),
            State::Complete);
  EXPECT_EQ(parser.method(), "GET");
  EXPECT_EQ(parser.target(), "/p");
  // Stops the test before the indexing below could reach past the end.
  ASSERT_EQ(parser.headers().size(), 2u);
  EXPECT_EQ(parser.headers()[0].name, "aUTHORIZATION");
  EXPECT_EQ(parser.headers()[0].value.view(), "Bearer x ");
  EXPECT_TRUE(parser.expects_continue());
}

TEST(Http, HeaderLimit) {
  const std::string start = "POST / HTTP/1.1\r\n";
  // Sized to land exactly on the limit: 3 is the length of "A: " and 4 that of the two closing
  // line ends, so the limit itself is still accepted.
  std::string fits = start + "A: " + std::string(kHeaderLimit - start.size() - 3 - 4, 'x') + "\r\n\r\n";
  EXPECT_EQ(parse_whole(fits).state, State::Complete);
  // This line has no end yet, so the parser must refuse it by the bytes taken so far and not wait
  // for the line end.
  std::string over = start + "A: " + std::string(kHeaderLimit, 'x');
  EXPECT_EQ(parse_whole(over).state, State::Malformed);
  // Many short lines count together.
  std::string many = start;
  while (many.size() <= kHeaderLimit) many += "A: b\r\n";
  // The text has just passed the limit and holds no blank line, so Malformed can only come from
  // the running total; each line alone is 6 bytes.
  EXPECT_EQ(parse_whole(many).state, State::Malformed);
}

// A body longer than the limit is cut there and reported Complete, not refused.
TEST(Http, BodyStopsAtTheLimit) {
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 20000000\r\n\r\n";
  RequestParser parser;
  parser.feed(bytes_of(head));
  const std::string piece(1 << 20, 'y');
  State state = State::Body;
  // Twenty pieces of 1 MiB make 20,971,520 bytes, enough for the declared 20,000,000. The loop
  // ends early once the parser leaves Body, and its bound keeps a parser that stays there from
  // looping forever.
  for (int i = 0; i < 20 && state == State::Body; ++i) state = parser.feed(bytes_of(piece));
  EXPECT_EQ(state, State::Complete);
  EXPECT_EQ(parser.body().size(), kBodyLimit);
  // Feeding after Complete leaves both state and body as they were.
  EXPECT_EQ(parser.feed(bytes_of("more")), State::Complete);
  EXPECT_EQ(parser.body().size(), kBodyLimit);
}

// The body's room is taken once from its length when asked for, never beyond the limit, and not from a
// length a chunked body overrides.
TEST(Http, BodyRoomFromItsLength) {
  const struct {
    std::string head;
    // The capacity expected after reserve_body(), not a body size.
    size_t room;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", 70000},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999\r\n\r\n", kBodyLimit},
      {"POST / HTTP/1.1\r\nContent-Length: 70000\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    RequestParser parser;
    // The head has to be parsed before reserve_body(), since the length comes from it.
    ASSERT_EQ(parser.feed(bytes_of(c.head)), State::Body) << c.head;
    EXPECT_EQ(parser.body().capacity(), 0u) << c.head;  // a length alone takes no memory
    parser.reserve_body();
    EXPECT_EQ(parser.body().capacity(), c.room) << c.head;
  }
  RequestParser parser;
  // Two body bytes arrive together with the head, before room is reserved; reserving must keep
  // them.
  parser.feed(bytes_of(cases[0].head + "zz"));
  parser.reserve_body();
  const std::string piece(1000, 'z');
  parser.feed(bytes_of(piece.substr(2)));
  // 2 + 998 + 69 * 1000 = 70000 bytes, exactly the reserved room.
  for (int i = 1; i < 70; ++i) parser.feed(bytes_of(piece));
  EXPECT_EQ(parser.state(), State::Complete);
  EXPECT_EQ(parser.body().view(), std::string(70000, 'z'));
  EXPECT_EQ(parser.body().capacity(), 70000u);  // never grown
}

TEST(Http, FeedingInPiecesGivesTheSameRequest) {
  const std::string text =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nA: b\r\n\r\n4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n";
  // The fixed seed makes the same cuts in each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    RequestParser parser;
    size_t at = 0;
    State state = State::Head;
    while (at < text.size()) {
      // Takes 1 to 7 bytes, cut to what is left. It is at least 1, so the loop ends. Such short
      // pieces can split line ends, header names and chunk data.
      const size_t n = std::min<size_t>(text.size() - at, 1 + rng() % 7);
      state = parser.feed(bytes_of(std::string_view(text).substr(at, n)));
      at += n;
    }
    ASSERT_EQ(state, State::Complete) << "seed 7 round " << round;
    ASSERT_EQ(parser.body().view(), "wikipedia") << "seed 7 round " << round;
  }
}

// Two of four body bytes leave the parser waiting in Body; finish() says no more will come and
// turns that into an error.
TEST(Http, EndOfStreamBeforeCompleteIsMalformed) {
  RequestParser parser;
  parser.feed(bytes_of("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"));
  EXPECT_EQ(parser.finish(), State::Malformed);
}

// The dates cover the epoch, a day padded to two digits, the leap day of 2000 (a century year
// divisible by 400) and the last second of a year. The last two arguments of reply_head are the
// body length and the time, so 0 gives the epoch in the Date line.
TEST(Http, DatesAndReplyHead) {
  EXPECT_EQ(imf_fixdate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(imf_fixdate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(imf_fixdate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(imf_fixdate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
  EXPECT_EQ(reply_head(200, "OK", "application/json", 5, 0),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace fenk::http
