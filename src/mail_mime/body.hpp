#pragma once
// Rendering a whole fetched message into its stored record: text body and
// preview, HTML body, attachments and inline images as data URLs, Reply-To,
// and the placeholder markers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_mime/summary.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

typedef struct _GMimeObject GMimeObject;

namespace velmora::mail_mime {

inline constexpr std::size_t kMaxReceivedMessageBytes = 26'214'400;
inline constexpr int kMaxMimeDepth = 20;
inline constexpr std::size_t kMaxCollectedParts = 100;
inline constexpr std::size_t kMaxStoredTextChars = 2'000'000;
inline constexpr std::size_t kMaxStoredHtmlBytes = 2'000'000;
inline constexpr std::size_t kMaxAttachmentNameChars = 240;
inline constexpr std::size_t kMaxPreviewChars = 160;

// Fills `record` from the raw message: thread fields first (they stay written
// even when the walk then fails), then uiFallbacks.text, body, preview,
// attachments, html, inlineImages, remote.loaded, remote.renderVersion and
// replyTo. `message_time` is the server's internal date, or none.
Status render_message_body(Json& record, std::string_view raw_message,
                           std::optional<MessageTime>& message_time);

// Walks one node of a parsed MIME tree (depth 0 at the root), adding to the
// four lists. Fails on depth over 20, on more than 100 attachments and inline
// images collected, and on unreadable bodies.
Status walk_mime_parts(GMimeObject* part, int depth, std::vector<std::string>& text_bodies,
                       std::vector<std::string>& html_bodies, Json& attachments,
                       Json& inline_images);

// "1.5 KB": bytes / 1024 with one decimal.
std::string attachment_size_text(std::size_t bytes);

// The stored attachment name: control characters, format characters of the
// basic plane (utf8::is_basic_format), "/" and "\" dropped, cut to 240
// characters keeping its extension (cut_file_name), "załącznik" when nothing is
// left (or there was no name).
std::string clean_attachment_name(const std::optional<std::string>& file_name);

// How a file name's length is counted: in characters (Unicode scalars) or in
// UTF-8 bytes.
enum class NameLength { Characters, Bytes };
inline constexpr std::size_t kMaxKeptExtensionBytes = 32;

// The UTF-8 file name `name` within `limit`, cut so that the file keeps its
// type: the extension (from the last "." that is not the first character, at
// most 32 bytes) stays whole and the text before it is cut at a character
// boundary, as downloads cut names. A name within the limit comes back as it
// is; one without such an extension, or whose extension alone fills the limit,
// is cut at its end.
std::string cut_file_name(std::string_view name, std::size_t limit, NameLength unit);

}  // namespace velmora::mail_mime
