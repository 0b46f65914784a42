/*
 * Tests the network frame: a 24-byte header with the magic, a 12-byte command, the payload length
 * and a 4-byte checksum, followed by the payload. raw_frame builds frames field by field, so that
 * a test can give them odd commands or damage single bytes, and MemoryStream feeds them to
 * net::read_frame while counting what was taken. The cases cover which fault is reported, how much
 * is read before a frame is refused, and whether the stream is left at the start of the next
 * frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "src/crypto.h"
#include "src/net.h"
#include "src/params.h"
#include "tests/ledger/ledger_fixtures.h"

namespace fenk {
namespace {

using net::FrameFault;
using testing_ledger::to_hex;

const std::array<uint8_t, 4> kMagic = Params::regtest().magic;

// A byte stream held in memory that hands out at most `chunk` bytes per read and counts what
// was taken.
struct MemoryStream {
  Bytes data;
  size_t chunk = SIZE_MAX;
  size_t taken = 0;

  // The returned function holds a pointer to this stream, so the stream must stay in place while
  // it is in use. The position lives in the stream, so a second reader carries on where the first
  // stopped.
  net::ReadSome reader() {
    return [this](std::span<uint8_t> out) {
      // Once all data is taken the minimum is 0, and a read of 0 bytes is how the end of the
      // stream reaches read_frame. taken cannot pass data.size(), so the subtraction does not
      // wrap.
      const size_t n = std::min({out.size(), data.size() - taken, chunk});
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(taken), n, out.begin());
      taken += n;
      return n;
    };
  }
};

// The fields sit at offsets 0, 4, 16 and 20 and the payload starts at 24; the tests below change
// bytes by these offsets.
Bytes raw_frame(const std::array<uint8_t, 4>& magic, const std::array<uint8_t, 12>& command, ByteSpan payload) {
  Bytes out(magic.begin(), magic.end());
  out.insert(out.end(), command.begin(), command.end());
  ser::write_u32(out, static_cast<uint32_t>(payload.size()));
  ser::write_raw(out, net::checksum(payload));
  ser::write_raw(out, payload);
  return out;
}

// The text must have at most 12 bytes, as the copy does not check. Shorter text is padded with
// zeros.
std::array<uint8_t, 12> field(std::string_view bytes) {
  std::array<uint8_t, 12> f{};
  std::copy(bytes.begin(), bytes.end(), f.begin());
  return f;
}

TEST(Frame, LayoutOfAFramedMessage) {
  // The nonce has eight different bytes, so its order on the wire shows: it goes out lowest byte
  // first, as 0807060504030201. The length 8 is likewise written as 08000000.
  const Bytes payload = net::encode_nonce(0x0102030405060708ULL);
  const Bytes frame = net::frame_message(Params::main().magic, net::kPing, payload);
  const Hash256 digest = crypto::sha256d(payload);
  EXPECT_EQ(to_hex(frame),
            "f9666534"                  // magic in wire order
            "70696e670000000000000000"  // "ping", NUL-padded to 12 bytes
            "08000000" +                // length
                to_hex(digest.span().first(4)) + "0807060504030201");
  EXPECT_EQ(frame.capacity(), frame.size());  // built in one allocation of the exact size
  // An empty payload still carries a checksum, that of zero bytes, not four zeros.
  EXPECT_EQ(to_hex(net::frame_message(kMagic, net::kVerack, {})),
            "fb72666e" "76657261636b000000000000" "00000000" "5df6e0e2");
}

TEST(Frame, CommandField) {
  // Strings with an embedded NUL are given an explicit length, because the plain constructor would
  // stop at the first NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("ping\0\0\0\0\0\0\0\0", 12), "ping"},
      {std::string("ping\0abcdefg", 12), "ping"},  // what follows the first NUL is ignored
      {"getheadersxy", "getheadersxy"},            // no NUL: all 12 bytes
      {std::string("\0ping", 5), ""},
      {std::string("p\xFFng", 4), "p\xEF\xBF\xBDng"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(raw));
    EXPECT_EQ(net::command_name(field(raw)), want);
  }
}

struct FrameCase {
  const char* name;
  Bytes wire;
  uint32_t limit;
  std::optional<FrameFault> fault;  // nothing: the frame is accepted
  size_t max_taken = SIZE_MAX;      // at most this many bytes may be consumed
};

TEST(Frame, ReceiverChecks) {
  const Bytes small = Bytes(1024, 0xAB);
  const Bytes one_more = Bytes(1025, 0xAB);
  const Bytes full = Bytes(net::kMaxPayload, 0x5C);
  const Bytes full_more = Bytes(net::kMaxPayload + 1, 0x5C);
  Bytes wrong_magic = raw_frame(Params::main().magic, field("ping"), net::encode_nonce(1));
  Bytes bad_sum = raw_frame(kMagic, field("ping"), net::encode_nonce(1));
  // Byte 20 is the first byte of the checksum, so magic, length and payload stay valid and only
  // the checksum check can refuse the frame.
  bad_sum[20] ^= 1;
  Bytes other_payload_sum = raw_frame(kMagic, field("ping"), net::encode_nonce(1));
  const auto other = net::checksum(net::encode_nonce(2));
  std::copy(other.begin(), other.end(), other_payload_sum.begin() + 20);
  Bytes magic_off_by_one = raw_frame(kMagic, field("ping"), {});
  magic_off_by_one[3] ^= 0x80;
  Bytes cut_payload = raw_frame(kMagic, field("tx"), Bytes(100, 7));
  // The header still announces 100 bytes while 99 follow, so the stream ends one byte early.
  cut_payload.resize(24 + 99);
  const Bytes empty_frame = raw_frame(kMagic, field("verack"), {});

  // The last value of 24 means that the frame must be refused from its header alone, before any
  // payload is read. That holds for a wrong magic and for a length above the limit; a checksum
  // fault can only be found after the payload.
  const std::vector<FrameCase> cases = {
      {"handshake limit exactly", raw_frame(kMagic, field("ping"), small), 1024, std::nullopt},
      {"handshake limit plus one", raw_frame(kMagic, field("ping"), one_more), 1024, FrameFault::Oversized, 24},
      {"full limit exactly", raw_frame(kMagic, field("block"), full), net::kMaxPayload, std::nullopt},
      {"full limit plus one", raw_frame(kMagic, field("block"), full_more), net::kMaxPayload, FrameFault::Oversized,
       24},
      {"another network's magic", wrong_magic, 1024, FrameFault::BadMagic, 24},
      {"magic one bit off", magic_off_by_one, 1024, FrameFault::BadMagic, 24},
      {"checksum damaged", bad_sum, 1024, FrameFault::BadChecksum},
      {"checksum of another payload", other_payload_sum, 1024, FrameFault::BadChecksum},
      {"nothing at all", {}, 1024, FrameFault::ShortRead},
      {"header cut short", Bytes(empty_frame.begin(), empty_frame.begin() + 23), 1024, FrameFault::ShortRead},
      {"payload cut short", cut_payload, 1024, FrameFault::ShortRead},
      {"empty payload", empty_frame, 0, std::nullopt},
  };
  for (const FrameCase& c : cases) {
    // Chunks of 1 and 7 bytes make the reader put the header together from several short reads,
    // where a reader expecting full reads would fail.
    for (const size_t chunk : {SIZE_MAX, size_t{1}, size_t{7}}) {
      if (chunk != SIZE_MAX && c.wire.size() > 4096) continue;  // byte-wise reads of large frames say nothing new
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      MemoryStream in{c.wire, chunk};
      const auto got = net::read_frame(in.reader(), kMagic, c.limit);
      EXPECT_LE(in.taken, c.max_taken);
      if (c.fault) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), *c.fault);
      } else {
        ASSERT_TRUE(got.ok());
        // An accepted frame must be consumed to its last byte and no further, or the next read
        // would start in the wrong place.
        EXPECT_EQ(in.taken, c.wire.size());
        EXPECT_EQ(got->payload, Bytes(c.wire.begin() + 24, c.wire.end()));
      }
    }
  }
}

TEST(Frame, FramesFollowOneAnotherOnTheStream) {
  MemoryStream in;
  const Bytes ping = net::frame_message(kMagic, net::kPing, net::encode_nonce(7));
  const Bytes verack = net::frame_message(kMagic, net::kVerack, {});
  const Bytes padded = raw_frame(kMagic, field(std::string("ping\0zzzzzzz", 12)), net::encode_nonce(8));
  for (const Bytes* f : {&ping, &verack, &padded}) in.data.insert(in.data.end(), f->begin(), f->end());
  const auto reader = in.reader();
  const auto a = net::read_frame(reader, kMagic, 1024);
  const auto b = net::read_frame(reader, kMagic, 1024);
  const auto c = net::read_frame(reader, kMagic, 1024);
  // All three frames are used up by now, so even an end exactly between two frames is reported as
  // a short read.
  const auto end = net::read_frame(reader, kMagic, 1024);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->command, "ping");
  EXPECT_EQ(*net::decode_nonce(a->payload), 7u);
  EXPECT_EQ(b->command, "verack");
  EXPECT_TRUE(b->payload.empty());
  EXPECT_EQ(c->command, "ping");
  EXPECT_EQ(*net::decode_nonce(c->payload), 8u);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), FrameFault::ShortRead);
}

TEST(Frame, AnnouncedLengthThatNeverArrivesCostsLittleMemory) {
  // A peer that announces the largest payload and then sends 10 bytes: the reader has asked for
  // no more than one step of buffer.
  Bytes wire = raw_frame(kMagic, field("block"), Bytes(net::kMaxPayload, 0));
  // The length field still announces the full payload, but only 34 bytes remain: the header and 10
  // bytes of payload.
  wire.resize(24 + 10);
  MemoryStream in{wire};
  size_t largest_request = 0;
  const net::ReadSome read = [&](std::span<uint8_t> out) {
    // Records the size of the buffer offered, not the bytes handed over, since the buffer is what
    // costs memory. The bound checked at the end is 1 << 20 = 1,048,576 bytes.
    largest_request = std::max(largest_request, out.size());
    return in.reader()(out);
  };
  const auto got = net::read_frame(read, kMagic, net::kMaxPayload);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), FrameFault::ShortRead);
  EXPECT_LE(largest_request, size_t{1} << 20);
}

}  // namespace
}  // namespace fenk
