/*
 * Validates a message link and hands its normalised href to the platform opener. Parse errors and
 * policy refusals get separate texts, and opener failures get a third.
 */
#include "mail_resources/link.hpp"

#include "mail_resources/web_url.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_resources {

Result<std::string> check_mail_link(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url) return Failure{ui_language::text(texts::kInvalidLink)};
  // The length limit measures the text as given, not the normalised href.
  if (text.size() > kMaxLinkBytes || (url->scheme != "https" && url->scheme != "http") ||
      !url->host || url->host->empty() || !url->username.empty() || !url->password.empty()) {
    return Failure{ui_language::text(texts::kLinkRefused)};
  }
  return url->href();
}

Status open_mail_link(core::App& app, std::string url) {
  auto link = check_mail_link(url);
  if (!link) return link.failure();
  platform::Opener* opener = app.services().opener;
  std::string error;
  // A missing opener and a failed open give the same text; the opener's own error string is not
  // passed on.
  if (opener == nullptr || !opener->open_url(*link, &error)) {
    return Failure{ui_language::text(texts::kBrowserFailed)};
  }
  return {};
}

}  // namespace velmora::mail_resources
