/*
 * Parses JSON text through nlohmann's SAX interface into a tree, refusing repeated keys, nesting
 * beyond 128 levels and NUL bytes, and returns either the value or a ParseError. The sorted and
 * the ordered JSON types share the same templates for parsing and for deep equality. Every writer
 * calls dump without ASCII escaping and with invalid UTF-8 replaced. The remaining functions read
 * typed values out of a parsed tree and phrase a refused value in serde's wording.
 */
#include "support/json.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::json {

namespace {

constexpr auto kReplace = nlohmann::detail::error_handler_t::replace;

// Builds the document like nlohmann's own DOM parser, but refuses a key that
// repeats inside one object and documents nested deeper than kMaxDepth (every
// writer and comparison of a parsed value recurses, so an absurdly deep
// document would otherwise overflow the stack later).
template <class J>
class StrictSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // Receives the top-level value; error is set when a handler refuses, telling parse_with why the
  // parse stopped.
  J root;
  std::optional<ParseError> error;

  // Each handler's return value tells nlohmann whether to go on; false makes sax_parse stop and
  // return false.
  bool null() { return put(J(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(J(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(J(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(J(v)) != nullptr; }
  bool string(string_t& v) { return put(J(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t /*size*/) { return open(J::object(), true); }
  // Inserting into this object's key set fails on a repeat: {"a":1,"a":2} stops at the second "a"
  // with duplicate_key set.
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      error = ParseError{"duplicate key `" + k + "`", true};
      return false;
    }
    // operator[] creates the member as null; the value handler that follows overwrites it through
    // slot_.
    slot_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    // An object's key set is dropped together with its stack entry, keeping keys_ aligned with the
    // objects on stack_.
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(J::array(), false); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& ex) {
    error = ParseError{ex.what(), false};
    return false;
  }

 private:
  static constexpr std::size_t kMaxDepth = 128;

  // Pointers into the tree stay valid because only the innermost container grows; a child is
  // popped before its parent gains another member or element.
  std::vector<J*> stack_;                           // open containers, innermost last
  std::vector<std::unordered_set<string_t>> keys_;  // one set per open object
  J* slot_ = nullptr;                               // the member a key() just named

  // Places a finished value where the parser stands: as root when nothing is open, appended to an
  // open array, or into the member the last key named.
  J* put(J&& value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    J* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(value));
      return &top->back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool open(J&& container, bool object) {
    // Checked before the container opens, so 128 nested arrays or objects parse and the 129th is
    // refused.
    if (stack_.size() >= kMaxDepth) {
      error = ParseError{"nesting deeper than " + std::to_string(kMaxDepth) + " levels", false};
      return false;
    }
    J* at = put(std::move(container));
    stack_.push_back(at);
    if (object) keys_.emplace_back();
    return true;
  }
};

template <class J>
std::variant<J, ParseError> parse_with(std::string_view text) {
  // Checked first because nlohmann would stop reading at a NUL and accept the text before it.
  if (auto nul = refuse_nul_byte(text)) return std::move(*nul);
  StrictSax<J> sax;
  bool ok = false;
  try {
    // strict=true makes anything but white space after the value an error; comments are not
    // accepted.
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {  // allocation failure and the like
    return ParseError{ex.what(), false};
  }
  // A false result with no recorded error falls back to a generic message.
  if (!ok || sax.error) {
    if (sax.error) return std::move(*sax.error);
    return ParseError{"invalid JSON", false};
  }
  return std::move(sax.root);
}

// Signed and unsigned integers compare by value: 1 held as int64 equals 1 held as uint64, while a
// negative signed value never equals an unsigned one. Any other type mismatch, such as 1 against
// 1.0, is unequal.
template <class J>
bool equal_impl(const J& a, const J& b) {
  using V = nlohmann::detail::value_t;
  const V ta = a.type();
  const V tb = b.type();
  const auto is_int = [](V t) { return t == V::number_integer || t == V::number_unsigned; };
  if (is_int(ta) && is_int(tb)) {
    if (ta == tb) return a == b;
    const auto& s = ta == V::number_integer ? a : b;
    const auto& u = ta == V::number_integer ? b : a;
    const auto sv = s.template get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.template get<std::uint64_t>();
  }
  if (ta != tb) return false;
  switch (ta) {
    case V::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equal_impl(a[i], b[i])) return false;
      }
      return true;
    }
    case V::object: {
      if (a.size() != b.size()) return false;
      // Equal sizes plus every key of a found in b with an equal value means the same key set,
      // whatever the order.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !equal_impl(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      // Strings, booleans, floats and null fall back to nlohmann's own comparison.
      return a == b;
  }
}

}  // namespace

std::string write_sorted(const Json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string write_ordered(const OrderedJson& value) { return value.dump(-1, ' ', false, kReplace); }

std::string write_ordered_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, kReplace);
}

std::optional<ParseError> refuse_nul_byte(std::string_view text) {
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, at);
  const auto line_start = before.rfind('\n');
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return ParseError{"parse error at line " + std::to_string(line) + ", column " +
                        std::to_string(column) + ": unexpected NUL byte",
                    false};
}

std::variant<Json, ParseError> parse_strict(std::string_view text) {
  return parse_with<Json>(text);
}

std::variant<OrderedJson, ParseError> parse_strict_ordered(std::string_view text) {
  return parse_with<OrderedJson>(text);
}

bool strict_equal(const Json& a, const Json& b) { return equal_impl(a, b); }
bool strict_equal(const OrderedJson& a, const OrderedJson& b) { return equal_impl(a, b); }

std::optional<std::uint64_t> as_u64(const Json& value) {
  // A non-negative integer may be held as signed or unsigned, so both kinds are checked; -1 gives
  // nullopt.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // An unsigned value above the int64 maximum, such as 2^63, does not fit and gives nullopt.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<bool> as_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

std::optional<std::string> as_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* optional_member(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  // An explicit null is treated like a missing key.
  return m && !m->is_null() ? m : nullptr;
}

namespace {

// How an unexpected JSON value is named in a reader's explanation.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // dump gives the number's JSON text, as in integer `-1`.
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      // Written as JSON, so the string appears quoted and escaped, as in string "3".
      return "string " + write_sorted(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

std::string invalid_type_reason(const Json& value, std::string_view expected) {
  return "invalid type: " + unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_value_reason(const Json& value, std::string_view expected) {
  return "invalid value: " + unexpected(value) + ", expected " + std::string(expected);
}

}  // namespace velmora::json
