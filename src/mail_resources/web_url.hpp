#pragma once
// Web addresses as browsers read them: the WHATWG URL parsing rules for an
// absolute address, or a reference resolved against a base, and the
// normalised serialisation. Remote images and links are judged on the parsed
// form, and the parsed form (never the caller's text) is what goes on to the
// network or to the browser, so both sides read the same address.
//
// Non-ASCII host names go through IDNA (GLib's UTS #46 mapping); the rest of
// the algorithm is implemented here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mail_resources {

struct WebUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // The serialised host: a lower-case ASCII domain, a dotted IPv4 address, an
  // IPv6 address in brackets, or an opaque host. None: the URL has no host.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool opaque_path = false;
  std::vector<std::string> path;  // segments (hierarchical paths)
  std::string opaque;             // the path of a URL with an opaque path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The port, or the scheme's default port; none when neither exists.
  std::optional<std::uint16_t> port_or_default() const;
  // The host without the brackets of an IPv6 address.
  std::string host_name() const;
  bool host_is_ip() const;
  std::string href() const;
};

// Parses `input` as an absolute URL, or as a reference resolved against
// `base`; none when it does not parse.
std::optional<WebUrl> parse_web_url(std::string_view input, const WebUrl* base = nullptr);

}  // namespace velmora::mail_resources
