#pragma once
// Account discovery: from an e-mail address to a complete account setup,
// without signing in anywhere.
//
// Sources, in order; the first that yields a setup ends the search:
// 1. the domain's MX records: an exchanger of the hosting provider Hostinger
//    gives its built-in profile at once;
// 2. the provider's autoconfiguration document at "https://autoconfig.<domain>/
//    mail/config-v1.1.xml" and at "https://<domain>/.well-known/autoconfig/
//    mail/config-v1.1.xml";
// 3. the public database of provider settings ("https://<host>/v1.1/<domain>").
// Every failure on the way is silent; only the address rule, a client that
// cannot be created, a source that is not a URL and "nothing found" reach the
// user.
//
// HTTP requests go over HTTPS only, also after a redirect: a redirect to plain
// HTTP would let anyone on the path hand us server settings (and later collect
// the password), so it ends that source like any other failed request.
//
// Each run makes its own resolver and HTTP client and keeps nothing.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_account/mail_setup.hpp"
#include "mail_setup/settings.hpp"
#include "support/text.hpp"

namespace velmora::mail_setup {

// Account setup works on the account record throughout.
using namespace mail_account;  // NOLINT(google-build-using-namespace)

namespace texts {
inline constexpr BiText kCannotStartDiscovery{"Nie udało się uruchomić wykrywania konfiguracji.",
                                              "Could not start account configuration discovery."};
inline constexpr BiText kInvalidConfigurationUrl{"Nieprawidłowy adres konfiguracji.",
                                                 "Invalid configuration URL."};
inline constexpr BiText kNoTlsConfiguration{
    "Nie znaleźliśmy konfiguracji SSL/TLS dla tej domeny. Możesz wpisać serwery ręcznie.",
    "No SSL/TLS configuration was found for this domain. You can enter the servers manually."};
inline constexpr BiText kDiscoveryInterrupted{"Wykrywanie zostało przerwane.",
                                              "Account discovery was interrupted."};
}  // namespace texts

inline constexpr std::string_view kDiscoveryUserAgent = "quon-mail/0.1 account-discovery";
inline constexpr long kDiscoveryMaxRedirects = 3;
inline constexpr std::chrono::milliseconds kDiscoveryRequestTime{6000};  // per request, whole
inline constexpr std::size_t kMaxAutoconfigBytes = 262'144;
inline constexpr std::chrono::milliseconds kMxTryTime{3000};  // per try; one retry

struct DiscoveryOptions {
  std::string database_host{settings::kProviderDatabaseHost};
  std::vector<std::string> profile_mx_hosts{std::string(settings::kHostingerMxHosts[0]),
                                            std::string(settings::kHostingerMxHosts[1])};
  // For tests only; the product leaves both empty. `connect_to` entries in
  // curl's CONNECT_TO form "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" send a
  // host's requests elsewhere (certificates are still checked for HOST);
  // `dns_servers` ("ip:port,...") replaces the system's name servers.
  std::vector<std::string> connect_to;
  std::string dns_servers;
};

// The mail exchangers of `lookup_domain` (asked for as a fully qualified name,
// record type MX) in order of preference; nothing when the resolver cannot be
// made or the query fails or is not answered (after one retry).
std::optional<std::vector<std::string>> query_mx_hosts(std::string_view lookup_domain,
                                                       const DiscoveryOptions& options = {});

// Whether an exchanger name (trailing full stops removed, ASCII letters
// lower-cased) is one of the profile's MX hosts.
bool is_profile_exchanger(std::string_view exchanger, const DiscoveryOptions& options = {});

// The built-in Hostinger Email profile for an address (not validated).
MailSetup hostinger_profile(std::string_view address);

// The three source addresses, without query, in the order they are tried.
std::vector<std::string> discovery_sources(std::string_view lookup_domain,
                                           std::string_view database_host);

// HTML form encoding (application/x-www-form-urlencoded).
std::string form_encode(std::string_view text);

// The source address as requested: with "?emailaddress=<address>" unless its
// text holds the database host followed by "/".
std::string with_address_query(std::string_view source, std::string_view address,
                               std::string_view database_host);

// The whole search. Blocks for at most a few tens of seconds.
Result<MailSetup> discover_account_settings(std::string_view email,
                                            const DiscoveryOptions& options = {});

}  // namespace velmora::mail_setup
