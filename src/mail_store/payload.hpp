#pragma once
// Stored payload texts: validation, the canonical-form test and parsing.
//
// Payloads are written compact with keys in ascending byte order. A text that
// is already in exactly the form the JSON writer would produce for its own
// value ("canonical") can be handed on as it stands; any other valid JSON text
// is parsed and written again. The scan also picks out the top-level `date`
// and `time` values, which order the mailbox.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.hpp"

namespace velmora::mail_store {

// Containers nested deeper than this are refused, as everywhere else JSON is read.
inline constexpr std::size_t kMaxPayloadDepth = 128;

struct PayloadScan {
  enum class Verdict {
    canonical,   // valid, and written exactly as the writer writes its value
    rewritable,  // valid JSON in some other form
    not_json,    // not JSON (or nested too deep)
    not_utf8,    // not even UTF-8 text: the row cannot be read as text
  };
  Verdict verdict = Verdict::not_json;
  // Raw text of the first top-level `date` and `time` members' values when the
  // top level is an object; empty when absent. Set for canonical texts only.
  std::string_view date;
  std::string_view time;
};

PayloadScan scan_payload(std::string_view text);

enum class PayloadError { not_json, not_utf8 };

// Parses a stored payload. A key repeated inside one object keeps its last value.
std::variant<json::Json, PayloadError> parse_payload(std::string_view text);

}  // namespace velmora::mail_store
