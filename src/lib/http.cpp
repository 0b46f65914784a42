/*
 * Parses one HTTP/1.1 request out of pieces that may break at any byte, and builds reply heads.
 * feed() adds the new bytes to pending_, then runs the head and body steps, which consume from
 * pos_ on and return when bytes run short, so the next feed resumes there. The header lines are
 * collected first; the empty line after them makes end_of_head() choose between a counted body and
 * a chunked one. Both kinds reach body_ through add_body(), which also applies the size limit.
 * Complete and Malformed are final.
 */
#include "src/lib/http.h"

#include <algorithm>
#include <cstdio>

namespace fenk::http {
namespace {

// A chunk-size line longer than this is refused: no honest client writes one.
constexpr size_t kChunkLineLimit = 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit; 'B' and 'b' both give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 0 becomes
  // 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of the year, which comes
  // out as 1 January 1970.
  days += 719468;
  // Division rounds toward zero, so negative days are shifted first to land in the era below.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March as 0; five of them in a row from there have 153 days.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the extra 1.
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Own tables keep the names English whatever the locale. 784111777 is day 9075 and second 31777;
// 9075 % 7 is 3, "Sun", and the time is 08:49:37.
std::string imf_fixdate(uint64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 was a Thursday
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const uint64_t days = unix_seconds / 86400;
  const uint64_t second_of_day = unix_seconds % 86400;
  int64_t year = 0;
  unsigned month = 1;
  unsigned day = 1;
  civil_from_days(static_cast<int64_t>(days), year, month, day);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04lld %02u:%02u:%02u GMT", kDays[days % 7], day, kMonths[month - 1],
                static_cast<long long>(year), static_cast<unsigned>(second_of_day / 3600),
                static_cast<unsigned>(second_of_day / 60 % 60), static_cast<unsigned>(second_of_day % 60));
  return text;
}

RequestParser::State RequestParser::feed(std::span<const uint8_t> bytes) {
  if (state_ == State::Complete || state_ == State::Malformed) return state_;
  // Drop what was consumed before the buffer grows again.
  if (pos_ > 0 && pos_ * 2 >= pending_.size()) {
    // Moves the unread rest only once at least half the buffer is consumed, which keeps the
    // copying small against the input. Views into the old pending_ die here, so parsed parts must
    // be copied out before feed() returns.
    SecretBuffer rest(pending_.size() - pos_ + bytes.size());
    rest.append(pending_.span().subspan(pos_));
    pending_ = std::move(rest);
    pos_ = 0;
  }
  pending_.append(bytes);
  // Two separate tests, not an else: the piece that ends the head may already hold body bytes.
  if (state_ == State::Head) parse_head();
  if (state_ == State::Body) parse_body();
  return state_;
}

RequestParser::State RequestParser::finish() {
  if (state_ == State::Head || state_ == State::Body) return fail();
  return state_;
}

// On success `line` is a view into pending_ without its CR LF, and pos_ is past both. False means
// either "wait for more" or "malformed"; state_ tells which, and in both cases pos_ stays put.
bool RequestParser::take_line(std::string_view& line, size_t limit) {
  const std::string_view rest = pending_.view().substr(pos_);
  const size_t end = rest.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    // Fails before the line end is seen, so an endless line cannot keep filling pending_.
    if (rest.size() > limit) fail();
    return false;
  }
  if (end > limit || rest[end] == '\n') {  // too long, or a bare line feed
    fail();
    return false;
  }
  if (end + 1 >= rest.size()) return false;  // the line feed after the carriage return has not come yet
  if (rest[end + 1] != '\n') {  // a bare carriage return
    fail();
    return false;
  }
  line = rest.substr(0, end);
  pos_ += end + 2;
  return true;
}

void RequestParser::parse_head() {
  std::string_view line;
  while (state_ == State::Head) {
    const size_t before = pos_;
    // head_bytes_ counts the CR LF too, while take_line's limit does not, so it can pass
    // kHeaderLimit by two. Without this test the subtraction below would wrap around.
    if (head_bytes_ >= kHeaderLimit) return void(fail());
    if (!take_line(line, kHeaderLimit - head_bytes_)) return;
    head_bytes_ += pos_ - before;
    bool ok;
    if (first_line_) {
      ok = start_line(line);
      first_line_ = false;
    } else if (line.empty()) {
      ok = end_of_head();
    } else {
      ok = header_line(line);
    }
    if (!ok) fail();
  }
}

// Needs exactly two spaces with text between: "GET / HTTP/1.1" splits at 3 and 5. Of the version
// only the "HTTP/" prefix is checked, and it is not kept.
bool RequestParser::start_line(std::string_view line) {
  const size_t a = line.find(' ');
  if (a == std::string_view::npos || a == 0) return false;
  const size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos || b == a + 1) return false;
  const std::string_view version = line.substr(b + 1);
  if (version.substr(0, 5) != "HTTP/" || version.find(' ') != std::string_view::npos) return false;
  method_ = std::string(line.substr(0, a));
  target_ = std::string(line.substr(a + 1, b - a - 1));
  return true;
}

bool RequestParser::header_line(std::string_view line) {
  // line[0] exists because parse_head() sends empty lines to end_of_head().
  if (line[0] == ' ' || line[0] == '\t') return false;  // folding is obsolete
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  // Also refuses a space between the name and the colon.
  if (name.find_first_of(" \t") != std::string_view::npos) return false;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  headers_.push_back(Header{std::string(name), SecretString(value)});
  return true;
}

bool RequestParser::end_of_head() {
  bool have_length = false;
  uint64_t length = 0;
  for (const Header& h : headers_) {
    if (equal_ignoring_case(h.name, "Transfer-Encoding")) {
      if (!equal_ignoring_case(h.value.view(), "chunked")) return false;
      chunked_ = true;
    } else if (equal_ignoring_case(h.name, "Content-Length")) {
      const std::string_view text = h.value.view();
      if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return false;
      uint64_t value = 0;
      for (const char c : text) {
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so the value cannot wrap: 18446744073709551615 passes, and
        // one more is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
      }
      // Repeated lengths are accepted only when they agree.
      if (have_length && value != length) return false;
      have_length = true;
      length = value;
    } else if (equal_ignoring_case(h.name, "Expect")) {
      expects_continue_ = equal_ignoring_case(h.value.view(), "100-continue");
    }
  }
  remaining_ = chunked_ ? 0 : length;
  // With neither a length nor chunks there is no body, so the request is complete at once. A
  // chunked one still has to read at least its last chunk.
  state_ = (!chunked_ && remaining_ == 0) ? State::Complete : State::Body;
  return true;
}

void RequestParser::reserve_body() {
  // feed() may have decoded part of the body already, so the whole length is what body_ holds plus
  // what remains.
  if (!chunked_ && state_ == State::Body)
    body_.reserve(static_cast<size_t>(std::min<uint64_t>(body_.size() + remaining_, kBodyLimit)));
}

// Callers keep `count` within the bytes at hand, remaining_ and the room left under kBodyLimit, so
// none of the sums here can underflow.
void RequestParser::add_body(size_t count) {
  body_.append(pending_.span().subspan(pos_, count));
  pos_ += count;
  remaining_ -= count;
  // Reaching the limit completes the request even if remaining_ is not 0.
  if (body_.size() == kBodyLimit) state_ = State::Complete;
}

void RequestParser::parse_body() {
  if (chunked_) {
    parse_chunks();
    return;
  }
  const size_t available = pending_.size() - pos_;
  add_body(static_cast<size_t>(std::min<uint64_t>({available, remaining_, kBodyLimit - body_.size()})));
  if (remaining_ == 0) state_ = State::Complete;
}

// chunk_ keeps the step between feeds. "5\r\nhello\r\n0\r\n\r\n" goes Size, Data, DataEnd, Size,
// Trailer, and the empty line completes it.
void RequestParser::parse_chunks() {
  while (state_ == State::Body) {
    switch (chunk_) {
      case Chunk::Size: {
        std::string_view line;
        if (!take_line(line, kChunkLineLimit)) return;
        // Without a ';' find() gives npos, and min() then takes the whole line.
        const size_t end = std::min(line.find(';'), line.size());
        std::string_view digits = line.substr(0, end);
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
        if (digits.empty()) return void(fail());
        uint64_t size = 0;
        for (const char c : digits) {
          const int v = hex_value(c);
          // Checks that the top four bits are free before the shift, so a size above 64 bits is
          // refused rather than cut.
          if (v < 0 || size > (UINT64_MAX >> 4)) return void(fail());
          size = (size << 4) | static_cast<uint64_t>(v);
        }
        remaining_ = size;
        chunk_ = size == 0 ? Chunk::Trailer : Chunk::Data;
        break;
      }
      case Chunk::Data: {
        const size_t available = pending_.size() - pos_;
        // Without this return the loop would spin, adding zero bytes each time.
        if (available == 0) return;
        add_body(static_cast<size_t>(std::min<uint64_t>({available, remaining_, kBodyLimit - body_.size()})));
        if (remaining_ == 0) chunk_ = Chunk::DataEnd;
        break;
      }
      case Chunk::DataEnd: {
        if (pending_.size() - pos_ < 2) return;
        if (pending_.view().substr(pos_, 2) != "\r\n") return void(fail());
        pos_ += 2;
        chunk_ = Chunk::Size;
        break;
      }
      case Chunk::Trailer: {
        std::string_view line;
        const size_t before = pos_;
        // Trailer lines draw on the same byte budget as the headers.
        if (head_bytes_ >= kHeaderLimit) return void(fail());
        if (!take_line(line, kHeaderLimit - head_bytes_)) return;
        head_bytes_ += pos_ - before;
        if (line.empty()) state_ = State::Complete;
        break;
      }
    }
  }
}

// `reason` and `content_type` go in as given; a CR or LF in them would break the head's lines.
std::string reply_head(int status, std::string_view reason, std::string_view content_type, size_t body_length,
                       uint64_t unix_seconds) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Content-Length: " + std::to_string(body_length) + "\r\n";
  head += "Date: " + imf_fixdate(unix_seconds) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace fenk::http
