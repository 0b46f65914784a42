// Every peer-to-peer payload decoder, and the frame reader, on arbitrary bytes. The first byte
// picks the decoder, the rest is the payload. What decodes must re-encode to bytes that decode
// equal; "inv" and "headers" re-encode to the very bytes they came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/net.h"
#include "src/params.h"

namespace {

using namespace fenk;

// The first byte modulo 9 selects one decoder, and a broken property aborts the process through
// check. Most payloads go through round_trip, which compares decoded values; inv and headers are
// compared byte for byte, and frame drives the frame reader from memory. A refused payload is a
// normal outcome.
void check(bool ok) {
  if (!ok) std::abort();
}

template <class Decode, class Encode>
void round_trip(ByteSpan payload, Decode decode, Encode encode) {
  const auto first = decode(payload);
  if (!first.ok()) {
    // A refusal must carry the fixed decode score and a reason that is not empty.
    check(first.error().score == net::kDecodeErrorScore && !first.error().reason.empty());
    return;
  }
  const Bytes again = encode(*first);
  const auto second = decode(again);
  // Compares values and not bytes, so a decoder may accept more than one encoding of the same
  // value.
  check(second.ok() && *second == *first);
}

void inv_exact(ByteSpan payload) {
  const auto items = net::decode_inv(payload);
  if (!items.ok()) return;
  check(items->size() <= net::kMaxInvItems);
  Bytes again;
  // True for an empty list as well, since all_of never calls the lambda there and front() is not
  // touched.
  const bool one_type = std::all_of(items->begin(), items->end(),
                                    [&](const InvItem& i) { return i.type == items->front().type; });
  if (one_type) {
    std::vector<Hash256> hashes;
    for (const InvItem& i : *items) hashes.push_back(i.hash);
    again = net::encode_inv(items->empty() ? InvItem::kTx : items->front().type, hashes);
  } else {
    // encode_inv takes one type for the whole list, so a mixed list is written by hand: the count,
    // then a type byte and hash per item.
    ser::write_compact_size(again, items->size());
    for (const InvItem& i : *items) {
      ser::write_u8(again, i.type);
      ser::write_raw(again, i.hash.span());
    }
  }
  // The four-iterator form also compares lengths, so leftover payload bytes would fail here.
  check(std::equal(again.begin(), again.end(), payload.begin(), payload.end()));
}

void headers_exact(ByteSpan payload) {
  const auto headers = net::decode_headers(payload);
  if (!headers.ok()) return;
  check(headers->size() <= net::kMaxHeaders);
  const Bytes again = net::encode_headers(*headers);
  check(std::equal(again.begin(), again.end(), payload.begin(), payload.end()));
}

void frame(ByteSpan wire) {
  static const std::array<uint8_t, 4> magic = Params::regtest().magic;
  size_t taken = 0;
  const net::ReadSome read = [&](std::span<uint8_t> out) {
    // Hands out what is left when less than the request remains, and 0 once the wire is used up,
    // which is how the reader meets a truncated frame.
    const size_t n = std::min(out.size(), wire.size() - taken);
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(taken), n, out.begin());
    taken += n;
    return n;
  };
  const auto m = net::read_frame(read, magic, net::kMaxHandshakePayload);
  if (!m.ok()) return;
  // The reader must take exactly one frame and leave the bytes after it unread.
  check(taken == net::kFrameHeaderSize + m->payload.size());
  if (m->command.size() > net::kCommandSize) return;  // replacement characters made it longer
  const Bytes again = net::frame_message(magic, m->command, m->payload);
  const auto field = wire.subspan(4, net::kCommandSize);
  // Bytes 4 to 15 are the command field. Decoding it to text can lose bytes, so the whole frame is
  // compared just when this field came back unchanged.
  const bool padded = std::equal(again.begin() + 4, again.begin() + 16, field.begin());
  // A field that is plain text padded with NUL bytes frames back to the same bytes.
  if (padded) check(std::equal(again.begin(), again.end(), wire.begin(), wire.begin() + static_cast<ptrdiff_t>(taken)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan payload(data + 1, size - 1);
  // A first byte of 13 gives 4, the transaction decoder. A one-byte input reaches its decoder with
  // an empty payload.
  switch (data[0] % 9) {
    case 0:
      round_trip(payload, net::decode_version, net::encode_version);
      break;
    case 1:
      round_trip(payload, net::decode_nonce, net::encode_nonce);
      break;
    case 2:
      round_trip(payload, net::decode_addr, [](const std::vector<AddrEntry>& e) { return net::encode_addr(e); });
      break;
    case 3:
      inv_exact(payload);
      break;
    case 4:
      round_trip(payload, net::decode_tx, [](const Transaction& t) { return t.to_bytes(); });
      break;
    case 5:
      round_trip(payload, net::decode_block, [](const Block& b) { return b.to_bytes(); });
      break;
    case 6:
      round_trip(payload, net::decode_getheaders,
                 [](const std::vector<Hash256>& l) { return net::encode_getheaders(l); });
      break;
    case 7:
      headers_exact(payload);
      break;
    case 8:
      frame(payload);
      break;
  }
  return 0;
}
