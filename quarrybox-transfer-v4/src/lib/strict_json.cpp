/*
 * Reads and writes the narrow JSON used by transfer records. A recursive-descent Parser refuses a
 * byte-order mark, trailing text, duplicate keys, control bytes and invalid UTF-8 in strings, and
 * anything past the JsonShape limits on nesting, members and items. A number is marked unsigned
 * only when it is a plain integer that fits 64 bits. RecordReader wraps a parsed object, rejects
 * unknown keys and hands out typed fields. JsonWriter builds output inside a SecretBytes and
 * stores any invalid UTF-8 as a failure that finish reports.
 */
#include "strict_json.hpp"

#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "support/utf8.hpp"

namespace quarrybox::transfer {

namespace {

using K = TransferErrorKind;

// Holds a view of the text and one read position; every method advances pos_ and answers false on
// the first deviation.
class Parser {
 public:
  Parser(std::string_view text, const JsonShape& shape) : s_(text), shape_(shape) {}

  // Empty or whitespace-only text fails inside value, since no value starts there.
  Result<JsonValue> document() {
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") return K::Invalid;
    JsonValue v;
    if (!value(v, 0)) return K::Invalid;
    skip_ws();
    if (pos_ != s_.size()) return K::Invalid;
    return v;
  }

 private:
  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // pos_ never passes the end, so substr cannot throw; a short tail simply fails to compare equal.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // `depth`: the objects and arrays around the value.
  bool value(JsonValue& v, int depth) {
    skip_ws();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.type = JsonValue::Type::string;
      return string(v.text);
    }
    // The type and flag are set before the word is checked, so a mismatch such as "tru" still
    // fails as a whole.
    if (c == 't' || c == 'f') {
      v.type = JsonValue::Type::boolean;
      v.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v.type = JsonValue::Type::null;
      return literal("null");
    }
    // Every other leading character lands here, and number refuses anything that is not a digit or
    // '-'.
    return number(v);
  }

  bool object(JsonValue& v, int depth) {
    // Depth counts enclosing containers; with max_nesting 2, {"a":{"b":1}} passes but a third
    // level is refused.
    if (depth >= shape_.max_nesting) return false;
    v.type = JsonValue::Type::object;
    ++pos_;
    skip_ws();
    if (take('}')) return true;
    // Hashed, so that the check stays linear whatever the shape allows.
    std::unordered_set<std::string> keys;
    for (;;) {
      // Checked before each key, so exactly max_members members are accepted; with a limit of 0
      // only {} passes.
      if (v.members.size() == shape_.max_members) return false;
      skip_ws();
      SecretBytes key;
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string(key)) return false;
      if (!keys.emplace(key.view()).second) return false;  // a key given twice
      skip_ws();
      if (!take(':')) return false;
      JsonMember member{std::string(key.view()), {}};
      if (!value(member.value, depth + 1)) return false;
      v.members.push_back(std::move(member));
      skip_ws();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool array(JsonValue& v, int depth) {
    if (depth >= shape_.max_nesting) return false;
    v.type = JsonValue::Type::array;
    ++pos_;
    skip_ws();
    if (take(']')) return true;
    for (;;) {
      // Same rule for arrays: at most max_items elements.
      if (v.items.size() == shape_.max_items) return false;
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      skip_ws();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  bool number(JsonValue& v) {
    v.type = JsonValue::Type::number;
    const std::size_t start = pos_;
    bool plain = true;
    if (take('-')) plain = false;
    // A leading zero is read alone, so "01" leaves a stray '1' that the caller then rejects.
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const std::size_t int_end = pos_;
    if (take('.')) {
      plain = false;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      plain = false;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    // A sign, fraction or exponent still makes a valid number, but one never readable as an
    // unsigned field.
    if (!plain) return true;
    std::uint64_t n = 0;
    for (std::size_t i = start; i < int_end; ++i) {
      const std::uint64_t d = static_cast<std::uint64_t>(s_[i] - '0');
      // Example: 18446744073709551615 still fits, since n equals the bound at the last digit;
      // ...616 exceeds it and is left unmarked.
      if (n > (UINT64_MAX - d) / 10) return true;  // too large: not an unsigned field
      n = n * 10 + d;
    }
    v.is_unsigned = true;
    v.number = n;
    return true;
  }
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Consumes up to four characters and answers -1 on a short tail or a non-hex digit.
  int hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return -1;
    }
    return v;
  }

  bool string(SecretBytes& out) {
    ++pos_;  // the opening quote
    std::size_t run = pos_;
    for (;;) {
      if (pos_ >= s_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      // Raw runs between escapes are checked for UTF-8 one at a time; the ASCII quote and
      // backslash cannot fall inside a multi-byte sequence.
      if (c == '"' || c == '\\') {
        const std::string_view raw = s_.substr(run, pos_ - run);
        if (!velmora::utf8::valid(raw)) return false;
        out.append(raw);
        ++pos_;
        if (c == '"') return true;
        if (!escape(out)) return false;
        run = pos_;
        continue;
      }
      // Raw control bytes are refused; they may appear only escaped.
      if (c < 0x20) return false;
      ++pos_;
    }
  }

  bool escape(SecretBytes& out) {
    if (pos_ >= s_.size()) return false;
    const char e = s_[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    int cp = hex4();
    if (cp < 0) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!literal("\\u")) return false;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    // The UTF-8 bytes pass through a plain string, which is wiped after being copied into the
    // secret buffer.
    std::string bytes;
    velmora::utf8::append(bytes, static_cast<char32_t>(cp));
    out.append(bytes);
    velmora::crypto::wipe(bytes);
    return true;
  }

  std::string_view s_;
  // A copy of the shape, so the parser does not depend on the caller's object staying alive.
  JsonShape shape_;
  std::size_t pos_ = 0;
};

// The standard base64 alphabet, indexed by six-bit groups in JsonWriter::base64.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

Result<JsonValue> parse_strict_json(std::string_view text, const JsonShape& shape) {
  return Parser(text, shape).document();
}

// Every present key must appear in known; known keys may still be missing, and the typed getters
// report that case.
Result<RecordReader> RecordReader::open(const JsonValue& value,
                                        std::span<const std::string_view> known) {
  if (value.type != JsonValue::Type::object) return K::Invalid;
  for (const JsonMember& m : value.members) {
    bool listed = false;
    for (std::string_view k : known) listed = listed || m.key == k;
    if (!listed) return K::Invalid;
  }
  return RecordReader(value);
}

// Answers the first match; the parser already refuses duplicate keys.
const JsonValue* RecordReader::field(std::string_view key) const {
  for (const JsonMember& m : value_->members)
    if (m.key == key) return &m.value;
  return nullptr;
}

const JsonValue* RecordReader::optional_field(std::string_view key) const {
  const JsonValue* v = field(key);
  // An explicit null is treated the same as a missing key.
  return v && v->type != JsonValue::Type::null ? v : nullptr;
}

Result<std::uint64_t> RecordReader::unsigned_field(std::string_view key, std::uint64_t max) const {
  const JsonValue* v = field(key);
  // "-1", "1.0", "1e3" and values above max all answer Invalid.
  if (!v || v->type != JsonValue::Type::number || !v->is_unsigned || v->number > max)
    return K::Invalid;
  return v->number;
}

Result<std::string> RecordReader::string_field(std::string_view key) const {
  const JsonValue* v = field(key);
  if (!v || v->type != JsonValue::Type::string) return K::Invalid;
  return std::string(v->text.view());
}

Result<SecretBytes> RecordReader::secret_field(std::string_view key) const {
  const JsonValue* v = field(key);
  if (!v || v->type != JsonValue::Type::string) return K::Invalid;
  return SecretBytes(v->text.view());
}

std::size_t json_string_size(std::string_view value) {
  std::size_t n = 2;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      n += 2;
    else if (c < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  // need_comma_ is set by the first key, so every later key through this writer is preceded by a
  // comma.
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
  string(name);
  out_.push_back(':');
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  // Invalid text is still written, but the writer is marked failed so that finish answers Invalid.
  if (!velmora::utf8::valid(value)) failed_ = true;
  out_.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // Ordinary bytes, including 0x7F and UTF-8 sequences, are copied in runs instead of one at a
    // time.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(value.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out_.append(std::string_view(esc, 6));
      }
    }
  }
  out_.append(value.substr(run));
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t value) {
  // 24 bytes hold the 20 digits of the largest 64-bit value plus the terminator.
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
  out_.append(std::string_view(buf, static_cast<std::size_t>(n)));
  return *this;
}

JsonWriter& JsonWriter::base64(std::string_view bytes) {
  out_.push_back('"');
  char* dst = out_.extend(base64_size(bytes.size()));
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  // Each three bytes become four characters; a final single byte gives two characters and "==",
  // two bytes give three and "=". Example: "M" (0x4D) becomes "TQ==".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
    *dst++ = kBase64[v >> 18];
    *dst++ = kBase64[(v >> 12) & 63];
    *dst++ = kBase64[(v >> 6) & 63];
    *dst++ = kBase64[v & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t v = (src[i] << 16) | (two ? src[i + 1] << 8 : 0);
    *dst++ = kBase64[v >> 18];
    *dst++ = kBase64[(v >> 12) & 63];
    *dst++ = two ? kBase64[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
  out_.push_back('"');
  return *this;
}

Result<SecretBytes> JsonWriter::finish() {
  if (failed_) return K::Invalid;
  // Moves the buffer out, so the writer is left empty afterwards.
  return std::move(out_);
}

}  // namespace quarrybox::transfer
