#pragma once
// Outside names that account setup relies on: the public database of provider
// settings, the hosting provider recognised by its MX hosts, the consumer mail
// services that only accept their own sign-in, and the name the server probe
// introduces itself with. Kept together so that a changed provider value is one
// edit.

#include <array>
#include <string_view>

namespace velmora::mail_setup::settings {

// The public database of mail provider settings; it serves autoconfiguration
// documents under "/v1.1/" followed by a domain.
inline constexpr std::string_view kProviderDatabaseHost = "autoconfig.thunderbird.net";

// Hostinger Email: a domain whose mail exchangers include one of these two gets
// the built-in profile below without any HTTP request.
inline constexpr std::array<std::string_view, 2> kHostingerMxHosts{"mx1.hostinger.com",
                                                                   "mx2.hostinger.com"};
inline constexpr std::string_view kHostingerProvider = "Hostinger Email";
// Shown as the profile's `source` in both interface languages.
inline constexpr std::string_view kHostingerSource = "Rekordy MX domeny · profil Hostinger";
inline constexpr std::string_view kHostingerImapHost = "imap.hostinger.com";
inline constexpr std::string_view kHostingerPop3Host = "pop.hostinger.com";
inline constexpr std::string_view kHostingerSmtpHost = "smtp.hostinger.com";

// The host name the server probe sends with EHLO.
inline constexpr std::string_view kProbeClientName = "velmora.localdomain";

}  // namespace velmora::mail_setup::settings
