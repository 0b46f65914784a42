/*
 * Builds wire frames from payloads and reads them back from a stream. A frame is a 24-byte header
 * (magic, command, length, checksum) followed by the payload. frame_message writes these fields in
 * the order that FrameHeader::parse reads them at fixed offsets, so the two must change together.
 * read_frame checks magic and length before it allocates for the payload, and the checksum once
 * the payload is complete.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "src/crypto.h"
#include "src/lib/utf8.h"
#include "src/net.h"

namespace fenk::net {
namespace {

// How much more of a payload is allocated before its bytes are there.
constexpr size_t kPayloadStep = 1 << 20;

// Puts the little-endian value together byte by byte, so neither the host's byte order nor
// alignment matters: 01 02 00 00 gives 513.
uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Fills `out` completely; false when the stream ends or fails first.
bool read_exactly(const ReadSome& read, std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n = read(out);
    // A count above the requested size is refused too, because subspan past the end is undefined.
    if (n == 0 || n > out.size()) return false;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace

std::array<uint8_t, 4> checksum(ByteSpan payload) {
  const Hash256 h = crypto::sha256d(payload);
  return {h.bytes[0], h.bytes[1], h.bytes[2], h.bytes[3]};
}

Bytes frame_message(const std::array<uint8_t, 4>& magic, std::string_view command, ByteSpan payload) {
  if (command.size() > kCommandSize) fatal("frame_message: command name longer than 12 bytes");
  if (payload.size() > std::numeric_limits<uint32_t>::max()) fatal("frame_message: payload too large to frame");
  Bytes frame;
  frame.reserve(kFrameHeaderSize + payload.size());
  ser::write_raw(frame, magic);
  // Starts as zeros, so a short name is padded: "ping" is followed by eight zero bytes.
  // command_name cuts at the first of them.
  std::array<uint8_t, kCommandSize> field{};
  std::copy(command.begin(), command.end(), field.begin());
  ser::write_raw(frame, field);
  ser::write_u32(frame, static_cast<uint32_t>(payload.size()));
  ser::write_raw(frame, checksum(payload));
  ser::write_raw(frame, payload);
  return frame;
}

std::string command_name(std::span<const uint8_t, kCommandSize> field) {
  // A name that fills the field has no zero byte; find then returns the end and the whole field is
  // used.
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  const std::string raw(field.begin(), end);
  return utf8::replace_invalid(raw);
}

FrameHeader FrameHeader::parse(std::span<const uint8_t, kFrameHeaderSize> bytes) {
  FrameHeader h;
  std::copy_n(bytes.begin(), 4, h.magic.begin());
  std::copy_n(bytes.begin() + 4, kCommandSize, h.command.begin());
  h.length = load_u32(bytes.data() + 16);
  std::copy_n(bytes.begin() + 20, 4, h.checksum.begin());
  return h;
}

Result<Message, FrameFault> read_frame(const ReadSome& read, const std::array<uint8_t, 4>& magic, uint32_t limit) {
  std::array<uint8_t, kFrameHeaderSize> raw{};
  if (!read_exactly(read, raw)) return Err{FrameFault::ShortRead};
  const FrameHeader header = FrameHeader::parse(raw);
  if (header.magic != magic) return Err{FrameFault::BadMagic};
  if (header.length > limit) return Err{FrameFault::Oversized};
  Message m;
  // For a 3 MiB payload the reserved size goes 1, 2, then 3 MiB, as the last doubling is capped at
  // the declared length. A zero length skips the loop, but its checksum is still compared.
  while (m.payload.size() < header.length) {
    const size_t have = m.payload.size();
    const size_t step = std::min<size_t>(header.length - have, kPayloadStep);
    // Doubling keeps the copies few, and the buffer stays within twice what has arrived.
    if (m.payload.capacity() < have + step)
      m.payload.reserve(std::min<size_t>(header.length, std::max(2 * have, have + step)));
    m.payload.resize(have + step);
    if (!read_exactly(read, std::span<uint8_t>(m.payload).subspan(have, step))) return Err{FrameFault::ShortRead};
  }
  if (checksum(m.payload) != header.checksum) return Err{FrameFault::BadChecksum};
  m.command = command_name(header.command);
  return m;
}

}  // namespace fenk::net
