#pragma once
// The strict reader and the compact writer of the transfer records. Strings are
// decoded into wiped buffers (records carry keys and file content); a key given
// twice, a byte-order mark, invalid UTF-8 or anything but white space after the
// value refuses the text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secret_buffer.hpp"
#include "transfer_error.hpp"

namespace quarrybox::transfer {

struct JsonMember;

struct JsonValue {
  enum class Type { null, boolean, number, string, object, array };
  Type type = Type::null;
  bool boolean = false;
  // A number written as plain digits that fits 64 bits; any other number form
  // (sign, fraction, exponent, overflow) leaves this false.
  bool is_unsigned = false;
  std::uint64_t number = 0;
  SecretBytes text;
  std::vector<JsonMember> members;
  std::vector<JsonValue> items;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// The largest shape a text may have: members of one object, items of one array,
// and objects or arrays nested inside one another (a lone object is one level).
// A text beyond it is refused where the excess starts, before it is built, so a
// planted file costs no more than its size however it is shaped.
struct JsonShape {
  std::size_t max_members = 0;
  std::size_t max_items = 0;
  int max_nesting = 0;
};

Result<JsonValue> parse_strict_json(std::string_view text, const JsonShape& shape);

// Reads the members of one record object: every key must be among `known`.
class RecordReader {
 public:
  static Result<RecordReader> open(const JsonValue& value, std::span<const std::string_view> known);
  // Missing required key, wrong type or out of range: Invalid.
  Result<std::uint64_t> unsigned_field(std::string_view key, std::uint64_t max) const;
  Result<std::string> string_field(std::string_view key) const;
  Result<SecretBytes> secret_field(std::string_view key) const;
  // Absent or null: nullptr.
  const JsonValue* optional_field(std::string_view key) const;
  const JsonValue* field(std::string_view key) const;

 private:
  explicit RecordReader(const JsonValue& value) : value_(&value) {}
  const JsonValue* value_;
};

// Compact writing, keys in the order the caller gives them. Non-ASCII characters
// stay as UTF-8; invalid UTF-8 makes the record unwritable (Invalid).
class JsonWriter {
 public:
  explicit JsonWriter(std::size_t expected_size) { out_.reserve(expected_size); }
  JsonWriter& begin() { return raw("{"); }
  JsonWriter& end() { return raw("}"); }
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& number(std::uint64_t value);
  JsonWriter& null() { return raw("null"); }
  JsonWriter& raw(std::string_view json);
  // Writes the bytes as padded standard Base64, as a JSON string.
  JsonWriter& base64(std::string_view bytes);
  Result<SecretBytes> finish();

 private:
  SecretBytes out_;
  bool need_comma_ = false;
  bool failed_ = false;
};

// Exact length of `value` once written as a JSON string with its quotes.
std::size_t json_string_size(std::string_view value);
inline std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace quarrybox::transfer
