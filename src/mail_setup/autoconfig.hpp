#pragma once
// A provider's autoconfiguration document ("config-v1.1.xml") and how it
// becomes at most one account setup.
//
// Only servers reached over implicit TLS ("SSL") are taken; STARTTLS and
// unencrypted servers are never used. A document that gives no usable setup
// simply gives nothing: discovery then tries its next source, and nothing of
// this reaches the user.
//
// Reading is strict about the shape the mapping relies on (one provider, each
// list in one uninterrupted run of elements, required server parts, decimal
// ports) and ignores every element and attribute it does not name. Character
// references and the five predefined entities are resolved here; any other
// entity reference (including ones declared in a DOCTYPE) refuses the whole
// document, so a document can neither expand without bound nor pull in
// outside content.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_account/mail_setup.hpp"
#include "support/text.hpp"

namespace velmora::mail_setup {

// Account setup works on the account record throughout.
using namespace mail_account;  // NOLINT(google-build-using-namespace)

struct XmlServer {
  std::string type;  // the `type` attribute as written, e.g. "imap"
  std::string hostname;
  std::uint16_t port = 0;
  std::string socket_type;
  std::string username;                     // empty when absent
  std::vector<std::string> authentication;  // in document order
};

struct XmlProvider {
  std::string display_name;  // empty when absent
  std::vector<XmlServer> incoming;
  std::vector<XmlServer> outgoing;
};

struct XmlConfig {
  XmlProvider email_provider;
};

// The document's text (UTF-8) read into its records, or a refusal whose
// English reason is for diagnostics only. White space around the texts of
// `hostname`, `socketType`, `username`, `authentication` and `displayName` is
// removed.
Result<XmlConfig> read_autoconfig(std::string_view text);

// What discovery hands over with a document: the address as it holds it, its
// two parts (letter case unchanged) and the document's address without query.
struct AddressContext {
  std::string address;
  std::string local_part;
  std::string domain_part;
  std::string source;
};

// One listed server as a MailServer, or nothing when it is not usable
// (not "SSL", a bad host name, an empty or unfilled user name, no supported
// authentication).
std::optional<MailServer> map_autoconfig_servers(const XmlServer& server,
                                                 const AddressContext& context);

// The validated setup of one read document: the first usable "imap" and then
// the first usable "pop3" incoming server, the first usable "smtp" outgoing
// server; nothing when either side is missing or validation refuses.
std::optional<MailSetup> assemble_autoconfig_setup(const AddressContext& context,
                                                   const XmlConfig& config);

// Reading and assembly together; a refused document gives nothing.
std::optional<MailSetup> setup_from_autoconfig(std::string_view text,
                                               const AddressContext& context);

}  // namespace velmora::mail_setup
