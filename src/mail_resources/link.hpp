#pragma once
// Opening a link of a displayed message in the user's browser: only ordinary
// web addresses (http and https with a host and no credentials) are handed to
// the system opener, in their normalised form.

#include <string>

#include "core/app.hpp"
#include "platform/services.hpp"
#include "support/text.hpp"

namespace velmora::mail_resources {

namespace texts {
inline constexpr BiText kInvalidLink{"Nieprawidłowy odnośnik.", "Invalid link."};
inline constexpr BiText kLinkRefused{"Ten odnośnik nie może zostać otwarty.",
                                     "This link cannot be opened."};
inline constexpr BiText kBrowserFailed{"Nie udało się otworzyć przeglądarki.",
                                       "Could not open the browser."};
}  // namespace texts

inline constexpr std::size_t kMaxLinkBytes = 8192;

// The normalised address that may be opened, or the refusal.
Result<std::string> check_mail_link(std::string_view url);

// The command body: checks the link and hands it to the opener.
Status open_mail_link(core::App& app, std::string url);

}  // namespace velmora::mail_resources
