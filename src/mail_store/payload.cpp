/*
 * Checks a stored payload in one pass without building a value. Scanner walks the text with an
 * explicit stack of Frame entries and validates both the JSON syntax and the UTF-8 encoding. It
 * clears canonical_ at the first sign that the writer would produce different bytes: blanks, keys
 * that are out of order or repeated, numbers that are not integers or are out of range, or escapes
 * the writer would not emit. Along the way it remembers the raw text of the top-level date and
 * time values. parse_payload uses the verdict to reject bad text before the library parse, so an
 * encoding failure is reported apart from a syntax failure.
 */
#include "mail_store/payload.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/utf8.hpp"

namespace velmora::mail_store {

namespace {

using Verdict = PayloadScan::Verdict;

// These four bytes are the only blanks JSON allows between tokens; any other byte in such a place
// is a syntax fault.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Returns the value of one hexadecimal digit of either case, or -1 for any other byte; read_hex4
// treats -1 as a syntax fault.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// utf8 marks a byte sequence that is not UTF-8. syntax covers every other rejection, including
// nesting deeper than kMaxPayloadDepth.
enum class Fault { none, syntax, utf8 };

// Decodes the escapes that a canonical text may hold (the short forms and
// "\u00" with two hexadecimal digits).
std::string unescape_canonical(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out += raw[i];
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (i + 4 < raw.size()) {
          out += static_cast<char>(hex_value(raw[i + 3]) * 16 + hex_value(raw[i + 4]));
          i += 4;
        }
        break;
      default:
        out += e;
    }
  }
  return out;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text), n_(text.size()) {}

  // A Scanner is single use: scan() advances i_ and fills stack_. A syntax fault is reported as
  // not_utf8 when the whole text is also invalid UTF-8, because the scan stops at its first fault
  // and may never reach the bad bytes.
  PayloadScan run() {
    PayloadScan out;
    Fault fault = scan();
    if (fault == Fault::utf8 || (fault == Fault::syntax && !utf8::valid(s_))) {
      out.verdict = Verdict::not_utf8;
      return out;
    }
    if (fault == Fault::syntax) {
      out.verdict = Verdict::not_json;
      return out;
    }
    out.verdict = canonical_ ? Verdict::canonical : Verdict::rewritable;
    // Key tracking stops once canonical_ is false, so captured values are reported only for
    // canonical texts. The views point into the caller's text and stay valid only as long as it
    // does.
    if (canonical_) {
      out.date = date_;
      out.time = time_;
    }
    return out;
  }

 private:
  // One open container. For an object, last_key() is the previous key, kept to check that keys
  // rise strictly; it is updated only while the text is still canonical.
  struct Frame {
    bool object;
    std::string_view raw_key;  // the previous key when it had no escapes
    bool has_key = false;
    bool key_owned = false;
    std::string owned;  // the previous key, unescaped, when it had escapes
    std::string_view last_key() const { return key_owned ? std::string_view(owned) : raw_key; }
  };

  std::string_view s_;
  std::size_t n_;
  // The read position. Every helper leaves it on the first byte it did not consume.
  std::size_t i_ = 0;
  // Starts true and is only ever cleared, never set back.
  bool canonical_ = true;
  std::vector<Frame> stack_;
  std::string_view date_;
  std::string_view time_;
  // Only the first capture of each is kept; a repeated key would already have made the text
  // non-canonical.
  bool have_date_ = false;
  bool have_time_ = false;

  void skip_ws() {
    std::size_t start = i_;
    while (i_ < n_ && is_ws(s_[i_])) ++i_;
    // Any blank at all is non-canonical, because the writer emits compact text.
    if (i_ != start) canonical_ = false;
  }

  // Skips string bytes that need no attention (printable ASCII other than the
  // quote and the backslash), eight at a time while it can.
  void skip_plain_ascii() {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    while (i_ + 8 <= n_) {
      std::uint64_t w;
      // memcpy reads the eight bytes with no alignment requirement.
      std::memcpy(&w, s_.data() + i_, 8);
      // (v - ones) & ~v & highs is nonzero when some byte of v is zero. XOR with a byte repeated
      // eight times zeroes the bytes equal to it, which finds quotes and backslashes. Subtracting
      // 0x20 from each byte flags control bytes, and the high bits flag non-ASCII. A flagged word
      // only ends the fast loop, and the byte loop below then decides exactly; since only whether
      // any bit is set matters, byte order does not.
      std::uint64_t special = (w & highs) |                       // non-ASCII
                              ((w - ones * 0x20) & ~w & highs) |  // below 0x20
                              has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
      if (special) break;
      i_ += 8;
    }
    while (i_ < n_) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return;
      ++i_;
    }
  }

  // One string token starting at the quote; `escaped` tells whether it holds a
  // backslash escape.
  Fault string(bool& escaped) {
    escaped = false;
    ++i_;  // opening quote
    // On return, i_ is past the closing quote.
    while (i_ < n_) {
      skip_plain_ascii();
      if (i_ >= n_) break;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return Fault::none;
      }
      // A raw control byte is never allowed inside a JSON string.
      if (c < 0x20) return Fault::syntax;
      if (c == '\\') {
        escaped = true;
        if (i_ + 1 >= n_) return Fault::syntax;
        char e = s_[i_ + 1];
        switch (e) {
          case '"':
          case '\\':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            // These short forms are what the writer itself emits, so they keep the text canonical.
            i_ += 2;
            continue;
          case '/':
            canonical_ = false;  // the writer leaves the solidus plain
            i_ += 2;
            continue;
          case 'u':
            break;
          default:
            return Fault::syntax;
        }
        Fault f = unicode_escape();
        if (f != Fault::none) return f;
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      if (!utf8_sequence()) return Fault::utf8;
    }
    // This is reached only when the text ends before the closing quote.
    return Fault::syntax;
  }

  // Needs four hex digits starting at at, in either case; unicode_escape judges the case for
  // canonicity.
  bool read_hex4(std::size_t at, unsigned& value) const {
    if (at + 4 > n_) return false;
    value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hex_value(s_[at + k]);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    return true;
  }

  // At a backslash followed by 'u'.
  Fault unicode_escape() {
    unsigned cp = 0;
    // i_ is at the backslash, so the digits start at i_ + 2 and the whole escape spans six bytes.
    if (!read_hex4(i_ + 2, cp)) return Fault::syntax;
    std::string_view digits = s_.substr(i_ + 2, 4);
    i_ += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low = 0;
      if (i_ + 1 >= n_ || s_[i_] != '\\' || s_[i_ + 1] != 'u' || !read_hex4(i_ + 2, low) ||
          low < 0xDC00 || low > 0xDFFF) {
        return Fault::syntax;
      }
      i_ += 6;
      canonical_ = false;
      return Fault::none;
    }
    // A lone low surrogate is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Fault::syntax;
    // The writer escapes only control characters without a short form, as
    // "\u00" and two lower-case hexadecimal digits.
    bool short_form = cp == 0x08 || cp == 0x09 || cp == 0x0A || cp == 0x0C || cp == 0x0D;
    bool lower = true;
    for (char d : digits) {
      if (d >= 'A' && d <= 'F') lower = false;
    }
    if (cp >= 0x20 || short_form || !lower) canonical_ = false;
    return Fault::none;
  }

  // A multi-byte UTF-8 sequence at i_; advances past it.
  bool utf8_sequence() {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    unsigned char c = byte(0);
    std::size_t len;
    unsigned cp;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 and above would go
    // past U+10FFFF, so all of them are refused outright.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i_ + len > n_) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char t = byte(k);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // Rejects overlong three- and four-byte forms and encoded surrogates. For instance, E0 80 80
    // decodes to 0, which is below 0x800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i_ += len;
    return true;
  }

  Fault number() {
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= n_ || !is_digit(s_[i_])) return Fault::syntax;
    std::size_t digits_start = i_;
    // A leading zero takes only itself. In 01 the 1 is left for scan(), which refuses it as a
    // syntax fault.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    // digits is the integer part without its sign. Leading zeros cannot occur, which lets the
    // length-then-bytes comparison below order it numerically.
    std::string_view digits = s_.substr(digits_start, i_ - digits_start);
    bool integer = true;
    if (i_ < n_ && s_[i_] == '.') {
      integer = false;
      ++i_;
      if (i_ >= n_ || !is_digit(s_[i_])) return Fault::syntax;
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_ || !is_digit(s_[i_])) return Fault::syntax;
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    if (!integer) {
      canonical_ = false;  // floating-point text is rewritten in the writer's own form
      return Fault::none;
    }
    if (negative && digits == "0") {
      canonical_ = false;  // "-0" reads as 0
      return Fault::none;
    }
    // Integers outside the 64-bit ranges become floating point when read.
    constexpr std::string_view kMaxUnsigned = "18446744073709551615";
    constexpr std::string_view kMinSignedMagnitude = "9223372036854775808";
    std::string_view limit = negative ? kMinSignedMagnitude : kMaxUnsigned;
    // Equal lengths compare digit by digit. 18446744073709551615 stays canonical but
    // 18446744073709551616 does not; -9223372036854775808 stays canonical but -9223372036854775809
    // does not.
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
      canonical_ = false;
    }
    return Fault::none;
  }

  Fault literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word such as tru simply fails to match.
    if (s_.substr(i_, word.size()) != word) return Fault::syntax;
    i_ += word.size();
    return Fault::none;
  }

  // A key or value at the top-level object has ended at i_.
  void value_done(std::size_t value_start, int capture) {
    // The view spans the value's raw bytes, from where the value began up to i_, so a string value
    // keeps its quotes and escapes.
    if (capture == 1 && !have_date_) {
      date_ = s_.substr(value_start, i_ - value_start);
      have_date_ = true;
    } else if (capture == 2 && !have_time_) {
      time_ = s_.substr(value_start, i_ - value_start);
      have_time_ = true;
    }
  }

  Fault scan() {
    enum class State { value, after_value };
    // scan is iterative rather than recursive, so depth is bounded by the kMaxPayloadDepth check
    // rather than by the call stack. capture_for_key arms capture after a top-level key. The
    // capture fires when that member's value has ended, which is when the scan is back to a single
    // open frame.
    State state = State::value;
    int capture = 0;  // 1: the value being read is the top-level date, 2: time
    std::size_t capture_start = 0;
    skip_ws();
    for (;;) {
      if (state == State::value) {
        if (i_ >= n_) return Fault::syntax;
        char c = s_[i_];
        if (c == '{' || c == '[') {
          // A container that would be the 129th level deep is refused as a syntax fault.
          if (stack_.size() >= kMaxPayloadDepth) return Fault::syntax;
          ++i_;
          stack_.push_back(Frame{c == '{', {}, false});
          skip_ws();
          // An empty container closes at once and counts as a finished value. Otherwise an object
          // must start with a key, while an array leaves state at value for its first element.
          if (i_ < n_ && s_[i_] == (c == '{' ? '}' : ']')) {
            ++i_;
            stack_.pop_back();
            state = State::after_value;
          } else if (c == '{') {
            Fault f = key();
            if (f != Fault::none) return f;
            if (stack_.size() == 1) capture_for_key(capture, capture_start);
          }
          // An empty container that was a top-level member's value finishes the capture here. For
          // example, {"date":{}} captures {}.
          if (state == State::after_value && stack_.size() == 1 && capture) {
            value_done(capture_start, capture);
            capture = 0;
          }
          continue;
        }
        Fault f;
        if (c == '"') {
          bool escaped;
          f = string(escaped);
        } else if (c == '-' || is_digit(c)) {
          f = number();
        } else if (c == 't') {
          f = literal("true");
        } else if (c == 'f') {
          f = literal("false");
        } else if (c == 'n') {
          f = literal("null");
        } else {
          return Fault::syntax;
        }
        if (f != Fault::none) return f;
        state = State::after_value;
        if (stack_.size() == 1 && capture) {
          value_done(capture_start, capture);
          capture = 0;
        }
        continue;
      }

      // after_value
      skip_ws();
      // Once the outermost value is done, only the end of the text may follow; trailing blanks
      // were already skipped and counted as non-canonical.
      if (stack_.empty()) return i_ == n_ ? Fault::none : Fault::syntax;
      if (i_ >= n_) return Fault::syntax;
      Frame& top = stack_.back();
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (top.object) {
          Fault f = key();
          if (f != Fault::none) return f;
          if (stack_.size() == 1) capture_for_key(capture, capture_start);
        }
        state = State::value;
        continue;
      }
      if (c == (top.object ? '}' : ']')) {
        ++i_;
        stack_.pop_back();
        // Closing a container nested in a top-level member brings the stack back to one frame,
        // which ends that member's value. For example, the ] in {"time":[1,2]} captures [1,2].
        if (stack_.size() == 1 && capture) {
          value_done(capture_start, capture);
          capture = 0;
        }
        continue;  // still after a value
      }
      return Fault::syntax;
    }
  }

  // Reads `"key"`, the colon and any blanks, leaving i_ at the value.
  Fault key() {
    if (i_ >= n_ || s_[i_] != '"') return Fault::syntax;
    std::size_t start = i_ + 1;
    bool escaped;
    Fault f = string(escaped);
    if (f != Fault::none) return f;
    // raw excludes both quotes: start is just after the opening quote, and i_ - 1 is the closing
    // quote.
    std::string_view raw = s_.substr(start, i_ - 1 - start);
    Frame& top = stack_.back();
    if (canonical_) {
      // Keys are ordered by their unescaped bytes. (Once the text is known not
      // to be canonical, the order no longer matters.)
      std::string_view key = raw;
      std::string decoded;
      if (escaped) {
        decoded = unescape_canonical(raw);
        key = decoded;
      }
      // Keys must rise strictly, so a repeated key also makes the text non-canonical. For example,
      // b after a passes, but a after a or after b does not.
      if (top.has_key && !(top.last_key() < key)) canonical_ = false;
      // The frame owns an unescaped key, because decoded is a local; a key with no escapes can
      // stay a view into the text.
      top.key_owned = escaped;
      if (escaped) {
        top.owned = std::move(decoded);
      } else {
        top.raw_key = key;
      }
    }
    top.has_key = true;
    // capture_for_key ignores escaped keys, so only a plain date or time key arms a capture.
    last_key_escaped_ = escaped;
    skip_ws();
    if (i_ >= n_ || s_[i_] != ':') return Fault::syntax;
    ++i_;
    skip_ws();
    return Fault::none;
  }

  bool last_key_escaped_ = false;

  // capture_start is i_ after key() has skipped the colon and blanks, so it is the first byte of
  // the value.
  void capture_for_key(int& capture, std::size_t& capture_start) {
    capture = 0;
    if (last_key_escaped_) return;
    std::string_view k = stack_.back().last_key();
    if (k == "date") capture = 1;
    if (k == "time") capture = 2;
    capture_start = i_;
  }
};

}  // namespace

PayloadScan scan_payload(std::string_view text) { return Scanner(text).run(); }

std::variant<json::Json, PayloadError> parse_payload(std::string_view text) {
  PayloadScan scan = scan_payload(text);
  if (scan.verdict == PayloadScan::Verdict::not_utf8) return PayloadError::not_utf8;
  if (scan.verdict == PayloadScan::Verdict::not_json) return PayloadError::not_json;
  // The scan has already refused bad UTF-8, bad syntax and over-deep nesting. The library parse
  // runs with exceptions off, and a discarded value is reported as not_json.
  json::Json value = json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return PayloadError::not_json;
  return value;
}

}  // namespace velmora::mail_store
