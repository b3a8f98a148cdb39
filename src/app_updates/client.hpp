#pragma once
// The updater's HTTPS requests (libcurl): https only, no redirects, no proxy,
// the system trust store, "Accept-Encoding: identity" (never automatic
// decoding), and the status, encoding and length checked before the first
// body byte is taken.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/text.hpp"

namespace velmora::app_updates {

inline constexpr std::string_view kUserAgent = "Velmora-Beta-Updater/1";

struct RequestLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::seconds read_stall{15};  // no byte for this long fails the read
  std::chrono::milliseconds total{8'000};
};

struct RequestOptions {
  RequestLimits limits;
  // A declared Content-Length other than this is refused before the body.
  std::optional<std::uint64_t> expected_length;
  // The text of a transfer that breaks off once the response has begun.
  BiText interrupted;
};

// Takes each piece of the body; a failure stops the transfer with its text.
using BodySink = std::function<Status(std::string_view)>;

// GET `url`. The texts: no response → "Cannot connect…"; a status other than
// 200 (a redirect included) → "The server did not provide a valid update
// file."; a Content-Encoding other than "identity" → "…changed the update file
// encoding."; a declared length other than `expected_length` → "The file size
// on the server does not match the signed update."
Status fetch_update_resource(const std::string& url, const RequestOptions& options,
                             const BodySink& sink);

// The whole body, at most `limit` bytes (limit + 1 fails while reading).
Result<std::string> read_limited_body(const std::string& url, const RequestLimits& limits,
                                      std::size_t limit);

}  // namespace velmora::app_updates
