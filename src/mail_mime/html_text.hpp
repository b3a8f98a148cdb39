#pragma once
// HTML to plain text for the text body of HTML-only mail.
//
// gumbo builds the document tree; the renderer here lays it out as wrapped
// plain text: block elements on their own lines, blank lines around
// paragraphs, "* " and "1. " list items, "> " quotes, preformatted text kept,
// em/dt wrapped in "*", strong/b in "**", code in "`", link targets as
// numbered notes at the end.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mail_mime {

// The renderer at `width` columns. nullopt when it gives up: documents whose
// element nesting or pile of unclosed formatting elements is beyond what any
// real mail needs (the HTML tree builder's cost grows with the square of both).
std::optional<std::string> render_html_as_text(std::string_view html, std::size_t width);

struct PreviewText {
  std::string text;
  bool failed = false;
};

// The text body of an HTML body: rendered at 100 columns; on failure the fixed
// Polish sentence "Nie można przygotować podglądu tekstowego tej wiadomości HTML."
// with `failed` set.
PreviewText html_to_preview_text(std::string_view html);

}  // namespace velmora::mail_mime
