// The small part of HTTP/1.1 the local command port needs: an incremental request parser with
// hard limits, the reply's head, and the date in the form HTTP uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/lib/secret.h"

namespace fenk::http {

// Header lines of one request or reply may take at most this many bytes, request line included.
inline constexpr size_t kHeaderLimit = 64 * 1024;
// A request is complete after this many decoded body bytes; anything beyond is not read.
inline constexpr size_t kBodyLimit = 10'000'000;

struct Header {
  std::string name;   // as sent
  SecretString value;  // leading spaces and tabs removed; may carry the access token
};

// Whether two texts are equal ignoring the case of ASCII letters only.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// The IMF-fixdate of a unix time, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string imf_fixdate(uint64_t unix_seconds);

// Reads one request from bytes fed in pieces as they arrive. Lines end in CR LF; a bare CR or LF,
// a folded header line, a bad length or chunk size, more than kHeaderLimit bytes of headers or a
// transfer coding other than chunked make the request malformed. A chunked body wins over a
// length; chunk extensions and trailers are skipped. Move-only.
class RequestParser {
 public:
  enum class State : uint8_t {
    Head,       // the headers are not all there yet
    Body,       // the headers are there, the body is not complete yet
    Complete,   // headers and body (up to kBodyLimit bytes) are there; later bytes are ignored
    Malformed,  // not a request we serve; ignores later bytes
  };

  RequestParser() = default;
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;
  RequestParser(RequestParser&&) = default;
  RequestParser& operator=(RequestParser&&) = default;

  // Takes the next bytes of the stream; gives the state after them.
  State feed(std::span<const uint8_t> bytes);
  // The end of the stream: a request still incomplete becomes malformed.
  State finish();
  State state() const { return state_; }

  // Valid once the state is Body or Complete.
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const std::vector<Header>& headers() const { return headers_; }
  // Whether the client waits for "100 Continue" before it sends its body.
  bool expects_continue() const { return expects_continue_; }
  // Takes room for the whole body from its length (at most kBodyLimit bytes) at once instead of growing
  // it piece by piece; nothing for a chunked body. Called only once the sender is admitted, so that a
  // length alone makes nobody else's memory be taken.
  void reserve_body();
  // The decoded body so far; the whole body (at most kBodyLimit bytes) once Complete.
  const SecretBuffer& body() const { return body_; }

 private:
  enum class Chunk : uint8_t { Size, Data, DataEnd, Trailer };

  State fail() { return state_ = State::Malformed; }
  // Takes one CR LF line from pending_ at pos_; false when it is not all there yet.
  bool take_line(std::string_view& line, size_t limit);
  void parse_head();
  bool start_line(std::string_view line);
  bool header_line(std::string_view line);
  bool end_of_head();
  void parse_body();
  void parse_chunks();
  void add_body(size_t count);

  State state_ = State::Head;
  SecretBuffer pending_;  // bytes received and not consumed yet
  size_t pos_ = 0;        // first byte of pending_ not consumed
  size_t head_bytes_ = 0;
  bool first_line_ = true;
  std::string method_;
  std::string target_;
  std::vector<Header> headers_;
  bool expects_continue_ = false;
  bool chunked_ = false;
  uint64_t remaining_ = 0;  // body bytes still to come (length) or of the current chunk
  Chunk chunk_ = Chunk::Size;
  SecretBuffer body_;
};

// A reply's status line and headers, ending with the empty line; then the body follows.
// "Content-Length" is the body's length; "Date" is given; "Connection: close" always.
std::string reply_head(int status, std::string_view reason, std::string_view content_type, size_t body_length,
                       uint64_t unix_seconds);

}  // namespace fenk::http
