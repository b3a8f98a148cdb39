#pragma once
// JSON helpers on top of nlohmann-json.
//
// - Compact writing with object keys in ascending byte order (nlohmann::json keeps
//   keys in std::map order, which is byte order) and non-ASCII kept as UTF-8.
// - Writing in a declared key order (nlohmann::ordered_json) with the same escaping.
// - Parsing that refuses duplicate keys anywhere in the document.
// - Strict deep equality, where an integer never equals a float (1 != 1.0).
// - Typed readers for command arguments and stored records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace velmora::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text, keys in ascending byte order at every level, UTF-8 kept as is.
// Invalid UTF-8 in strings is replaced by U+FFFD rather than throwing.
std::string write_sorted(const Json& value);

// Compact text in the object's own (declared) key order, same escaping.
std::string write_ordered(const OrderedJson& value);

// Pretty text (two-space indent) in the declared key order, for files users may read.
std::string write_ordered_pretty(const OrderedJson& value);

struct ParseError {
  std::string message;  // the parser's own English description
  bool duplicate_key = false;
};

// Parses text; a syntax error, a key that repeats inside one object or nesting
// deeper than 128 arrays/objects is an error. The result of a parse error holds
// nlohmann's message, or "duplicate key `k`".
// Only white space may follow the value.
std::variant<Json, ParseError> parse_strict(std::string_view text);
std::variant<OrderedJson, ParseError> parse_strict_ordered(std::string_view text);

// nlohmann's reader takes a NUL byte for the end of its input and never looks
// past it, so `{"a":1}<NUL>{"a":2}` would read as `{"a":1}`. JSON text has no
// place for a raw NUL (inside a string it is written \u0000), so every reader
// of stored JSON refuses a text holding one: the error names its position.
std::optional<ParseError> refuse_nul_byte(std::string_view text);

// Deep equality where numbers of different kinds differ: 1 != 1.0, and 1 (signed)
// equals 1 (unsigned). Object key order does not matter.
bool strict_equal(const Json& a, const Json& b);
bool strict_equal(const OrderedJson& a, const OrderedJson& b);

// Typed readers. Each returns std::nullopt when the value has the wrong type;
// combine with member() (missing -> nullptr) or optional_member() (missing or
// null -> nullptr).
//
// u64: a JSON integer >= 0 with no fraction and no exponent form that made it a
// float (1.5, 1e3 and "3" are refused; -1 is refused).
std::optional<std::uint64_t> as_u64(const Json& value);
std::optional<std::int64_t> as_i64(const Json& value);
std::optional<bool> as_bool(const Json& value);
std::optional<std::string> as_string(const Json& value);

// Member access; nullptr when `obj` is not an object or lacks the key.
const Json* member(const Json& obj, std::string_view key);
// Member that is absent or null counts as absent (nullptr).
const Json* optional_member(const Json& obj, std::string_view key);

// serde-style explanations of a value a reader refused, in English:
// "invalid type: string \"3\", expected u64", "invalid value: integer `-1`, expected u64".
std::string invalid_type_reason(const Json& value, std::string_view expected);
std::string invalid_value_reason(const Json& value, std::string_view expected);

}  // namespace velmora::json
