/*
 * Parses state-file text into JSON with a refusal of NUL bytes and a nesting cap, and formats file
 * errors as message text; both answer plain text instead of throwing.
 */
#include "lib/state_json.hpp"

#include <exception>

namespace velmora::lib {

namespace {

constexpr int kMaxDepth = 128;

struct TooDeep {};

}  // namespace

std::variant<json::Json, std::string> parse_state_json(std::string_view text) {
  if (auto nul = json::refuse_nul_byte(text)) return std::move(nul->message);
  try {
    return json::Json::parse(text.begin(), text.end(),
                             [](int depth, json::Json::parse_event_t event, json::Json&) {
                               // The callback sees each object or array start with its depth;
                               // reaching depth 128 throws TooDeep, which unwinds the parser and
                               // becomes the fixed message below.
                               if ((event == json::Json::parse_event_t::object_start ||
                                    event == json::Json::parse_event_t::array_start) &&
                                   depth >= kMaxDepth) {
                                 throw TooDeep{};
                               }
                               return true;
                             });
  } catch (const TooDeep&) {
    return std::string("recursion limit exceeded: nesting deeper than 128 levels");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::string os_error_text(const std::error_code& ec) {
  // The reader's own refusals (a file of another kind) have no system number.
  if (ec.category() != std::system_category() && ec.category() != std::generic_category())
    return ec.message();
  // For system and generic codes the number is appended, so code 2 gives its message followed by "
  // (os error 2)".
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace velmora::lib
