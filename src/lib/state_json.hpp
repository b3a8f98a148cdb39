#pragma once
// Reading and error texts shared by the JSON state files of this module.

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "support/json.hpp"

namespace velmora::lib {

// Parses one JSON value as the state files are read: a repeated member keeps
// its last value, and nesting deeper than 128 levels is refused (every later
// step walks the value recursively). The error is the reader's own text.
std::variant<json::Json, std::string> parse_state_json(std::string_view text);

// The operating system's text: its message and "(os error N)".
std::string os_error_text(const std::error_code& ec);

}  // namespace velmora::lib
