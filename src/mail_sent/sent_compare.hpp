#pragma once
// Whether a local sent record and a server's Sent-folder copy (fetched and
// rendered in full) are the same message: subject, body text, recipients,
// copies, threading headers and every attachment byte for byte, compared as
// its base64 text. Sharing a Message-ID is not enough. Anything unusual (an
// HTML body, inline images, an attachment that is not a canonical base64 data
// URL, lists above their limits) means no match, and the two records are then
// left as they are.
//
// Pure functions of the two records; no database, no server. Every list is
// bounded before work, and nothing is decoded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace velmora::mail_sent {

inline constexpr std::size_t kMaxComparedAddresses = 100;
inline constexpr std::size_t kMaxComparedReferences = 100;
inline constexpr std::size_t kMaxComparedAttachments = 100;
inline constexpr std::size_t kMaxComparedBodyBytes = 2'000'002;  // paragraphs + 2 per paragraph
inline constexpr std::size_t kMaxComparedAttachmentBase64 = 20'971'520;
inline constexpr std::uint64_t kMaxComparedAttachmentTotal = 15'728'640;

bool sent_copy_matches(const json::Json& local, const json::Json& copy);

// The paragraphs of `body` joined by two line feeds, CRLF turned into LF.
std::optional<std::string> sent_body_text(const json::Json& record);

// The trimmed addresses of `recipients` or `cc`, sorted by bytes.
std::optional<std::vector<std::string>> sent_address_list(const json::Json& record,
                                                          std::string_view key);

std::optional<std::vector<std::string>> sent_reference_list(const json::Json& record);

// The base64 payload of a canonical "data:...;base64," URL and its decoded
// size.
std::optional<std::pair<std::string_view, std::uint64_t>> data_url_payload(std::string_view text);

}  // namespace velmora::mail_sent
