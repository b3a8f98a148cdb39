/*
 * Turns a mail autoconfiguration XML document into a MailSetup for one address. read_autoconfig
 * checks for UTF-8 and parses with pugixml, with pugixml's own escape handling turned off. It
 * refuses deep nesting, stray top-level content, unresolvable references and repeated fields, then
 * reads the single emailProvider into XmlProvider and XmlServer values. map_autoconfig_servers
 * fills placeholders and keeps only SSL servers with a valid lowercased host and a supported
 * authentication. assemble_autoconfig_setup takes the first usable IMAP, POP3 and SMTP servers and
 * validates the result, and setup_from_autoconfig chains the steps, folding every refusal into an
 * empty optional.
 */
#include "mail_setup/autoconfig.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <set>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace velmora::mail_setup {

// Account setup works on the account record throughout.
using namespace mail_account;  // NOLINT(google-build-using-namespace)

namespace {

Failure refused(std::string why) {
  return fail("autoconfiguration document refused: " + std::move(why));
}

// This is the Char production of XML 1.0. Control characters other than tab, newline and carriage
// return, surrogates and U+FFFE/U+FFFF fall outside it, so references such as "&#0;" or "&#xD800;"
// are refused.
bool is_xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Resolves the references of one raw text (pugixml leaves them untouched):
// the five predefined entities and decimal or hexadecimal character
// references. Anything else after "&" cannot be resolved.
std::optional<std::string> resolve_references(std::string_view raw) {
  static const std::map<std::string_view, char> kPredefined{
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  // Example: "a&amp;b&#x41;" gives "a&bA". "a&b" with no semicolon, "&;" and "&nbsp;" each give
  // nothing.
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, amp - pos));
    std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name.empty()) return std::nullopt;
    if (name.front() == '#') {
      std::string_view digits = name.substr(1);
      int base = 10;
      // Only a lowercase x marks hexadecimal. "&#X41;" reaches from_chars as "X41" in base 10 and
      // fails there.
      if (!digits.empty() && digits.front() == 'x') {
        base = 16;
        digits.remove_prefix(1);
      }
      // Eight digits always fit in uint32: FFFFFFFF in hex, 99999999 in decimal. Larger code
      // points are then refused by is_xml_char.
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      std::uint32_t cp = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      if (ec != std::errc() || end != digits.data() + digits.size() || !is_xml_char(cp)) {
        return std::nullopt;
      }
      utf8::append(out, static_cast<char32_t>(cp));
    } else {
      auto it = kPredefined.find(name);
      if (it == kPredefined.end()) return std::nullopt;
      out.push_back(it->second);
    }
    pos = semi + 1;
  }
  return out;
}

// A configuration document is a few levels deep; anything far deeper is
// refused before the recursive checks below walk it, so that a hostile
// document cannot exhaust the stack.
constexpr int kMaxXmlDepth = 32;

// The deepest nesting below `top`, measured without recursion; stops counting
// once it passes kMaxXmlDepth.
int nesting_depth(const pugi::xml_node& top) {
  // Walks depth first using only child, parent and sibling links. Example: top holding a, which
  // holds b, reaches depth 1 at a and 2 at b, climbs back to top and returns 2. The loop also
  // stops once deepest reaches 33, which read_autoconfig refuses.
  int depth = 0;
  int deepest = 0;
  pugi::xml_node node = top.first_child();
  if (node) depth = 1;
  while (node && deepest <= kMaxXmlDepth) {
    deepest = std::max(deepest, depth);
    if (node.first_child()) {
      node = node.first_child();
      ++depth;
      continue;
    }
    // Climbs until a node with a next sibling is found, or until the walk is back at `top`.
    while (node != top && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node == top) break;
    node = node.next_sibling();
  }
  return deepest;
}

// Every text and attribute value of the document must resolve, also those of
// elements the mapping ignores.
bool all_references_resolve(const pugi::xml_node& node) {
  // The recursion is bounded because read_autoconfig runs the depth check before calling this.
  for (const pugi::xml_node& child : node.children()) {
    switch (child.type()) {
      // Only character data is resolved. CDATA content is literal, and element_text copies it as
      // it stands.
      case pugi::node_pcdata:
        if (!resolve_references(child.value())) return false;
        break;
      case pugi::node_element: {
        std::set<std::string_view> names;
        for (const pugi::xml_attribute& a : child.attributes()) {
          if (!names.insert(a.name()).second) return false;  // an attribute given twice
          if (!resolve_references(a.value())) return false;
        }
        if (!all_references_resolve(child)) return false;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// The element's own text: its character data and CDATA sections, in order,
// with references resolved (checked beforehand).
std::string element_text(const pugi::xml_node& element) {
  std::string out;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata) {
      out += resolve_references(child.value()).value_or("");
    } else if (child.type() == pugi::node_cdata) {
      out += child.value();
    }
  }
  return out;
}

std::string trimmed_text(const pugi::xml_node& element) {
  return std::string(ascii_trim(element_text(element)));
}

// Tracks which fields of one element have been seen: a single field may come
// once; a list field must stand in one uninterrupted run of its elements (any
// element of another name ends the run).
class FieldRuns {
 public:
  FieldRuns(std::set<std::string_view> singles, std::set<std::string_view> lists)
      : singles_(std::move(singles)), lists_(std::move(lists)) {}

  // False when this element repeats a field.
  bool accept(std::string_view name) {
    // Example with the list field authentication: authentication, authentication, username is
    // accepted. authentication, username, authentication fails, because username ended the first
    // run.
    if (lists_.count(name)) {
      if (ended_.count(name)) return false;
      // Moving straight from one list field to another ends the first, as with incomingServer
      // followed by outgoingServer.
      if (open_ != name && !open_.empty()) ended_.insert(open_);
      open_ = name;
      return true;
    }
    if (!open_.empty()) {
      ended_.insert(open_);
      open_ = {};
    }
    if (singles_.count(name)) return seen_.insert(name).second;
    return true;
  }

 private:
  std::set<std::string_view> singles_;
  std::set<std::string_view> lists_;
  std::set<std::string_view> seen_;
  std::set<std::string_view> ended_;
  // An empty view means no run is open. Names are views into the parsed document's strings, so a
  // FieldRuns lives only within one read over that document.
  std::string_view open_;
};

// Decimal digits, an optional leading plus sign, XML white space around them;
// 0 to 65535.
std::optional<std::uint16_t> read_port(std::string_view text) {
  // Example: " +587 " gives 587 and "0" gives 0, while "65536", "-1" and "5e2" give nothing.
  // Checking after each digit stops the value before it can overflow.
  text = ascii_trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Result<XmlServer> read_server(const pugi::xml_node& element) {
  XmlServer server;
  pugi::xml_attribute type = element.attribute("type");
  if (!type) return refused("a server without `type`");
  server.type = resolve_references(type.value()).value_or("");

  // username is optional; hostname, port and socketType are required, and their flags are checked
  // after the loop.
  FieldRuns runs({"hostname", "port", "socketType", "username"}, {"authentication"});
  bool hostname = false, port = false, socket_type = false;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    if (!runs.accept(name)) return refused(std::string("`") + child.name() + "` given twice");
    if (name == "hostname") {
      server.hostname = trimmed_text(child);
      hostname = true;
    } else if (name == "port") {
      auto value = read_port(element_text(child));
      if (!value) return refused("a port that is not a number from 0 to 65535");
      server.port = *value;
      port = true;
    } else if (name == "socketType") {
      server.socket_type = trimmed_text(child);
      socket_type = true;
    } else if (name == "username") {
      server.username = trimmed_text(child);
    } else if (name == "authentication") {
      // Each authentication element adds one entry, in document order.
      server.authentication.push_back(trimmed_text(child));
    }
  }
  if (!hostname || !port || !socket_type)
    return refused("a server without hostname, port or socketType");
  return server;
}

Result<XmlProvider> read_provider(const pugi::xml_node& element) {
  XmlProvider provider;
  // Servers of each kind must stand in one run. Unknown elements are ignored but still end an open
  // run.
  FieldRuns runs({"displayName"}, {"incomingServer", "outgoingServer"});
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    if (!runs.accept(name)) return refused(std::string("`") + child.name() + "` given twice");
    if (name == "displayName") {
      provider.display_name = trimmed_text(child);
    } else if (name == "incomingServer" || name == "outgoingServer") {
      auto server = read_server(child);
      if (!server) return server.failure();
      (name == "incomingServer" ? provider.incoming : provider.outgoing)
          .push_back(std::move(*server));
    }
  }
  return provider;
}

// Plain replacement of every occurrence, left to right; inserted text is not
// searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // Example: replacing "%D%" with "%D%x" in "a%D%" gives "a%D%x"; the inserted "%D%" is not
  // replaced again.
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

Result<XmlConfig> read_autoconfig(std::string_view text) {
  // A UTF-8 byte order mark is dropped before both the validity check and the parse.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!utf8::valid(text)) return refused("not UTF-8");

  // References stay raw (resolved above, strictly); the fragment mode keeps
  // text outside the root so that it can be refused.
  const unsigned options =
      (pugi::parse_default | pugi::parse_doctype | pugi::parse_fragment) & ~pugi::parse_escapes;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed) return refused(parsed.description());
  // Runs before all_references_resolve, whose recursion this depth bounds.
  if (nesting_depth(doc) > kMaxXmlDepth) return refused("elements nested too deeply");

  pugi::xml_node root;
  bool declaration_allowed = true;
  for (const pugi::xml_node& node : doc.children()) {
    switch (node.type()) {
      case pugi::node_element:
        if (root) return refused("more than one root element");
        root = node;
        break;
      case pugi::node_pcdata:
        // Top-level text made only of white space is tolerated; any other text is refused.
        if (!ascii_trim(node.value()).empty()) return refused("text outside the root element");
        break;
      case pugi::node_declaration:
        if (!declaration_allowed) return refused("a misplaced XML declaration");
        break;
      case pugi::node_cdata:
        return refused("CDATA outside the root element");
      default:
        break;
    }
    declaration_allowed = false;
  }
  if (!root) return refused("no root element");
  if (!all_references_resolve(doc)) return refused("a reference that cannot be resolved");

  pugi::xml_node provider_element;
  // Only direct children of the root are searched, and the root's own name is not checked.
  for (const pugi::xml_node& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::strcmp(child.name(), "emailProvider") != 0) continue;
    if (provider_element) return refused("two `emailProvider` elements");
    provider_element = child;
  }
  if (!provider_element) return refused("no `emailProvider` element");
  auto provider = read_provider(provider_element);
  if (!provider) return provider.failure();
  return XmlConfig{std::move(*provider)};
}

std::optional<MailServer> map_autoconfig_servers(const XmlServer& server,
                                                 const AddressContext& context) {
  // Only socketType exactly "SSL" is mapped. For any other type this gives nothing, and
  // assemble_autoconfig_setup tries the next server.
  if (server.socket_type != "SSL") return std::nullopt;

  std::string username = replace_all(server.username, "%EMAILADDRESS%", context.address);
  username = replace_all(username, "%EMAILLOCALPART%", context.local_part);
  username = replace_all(username, "%EMAILDOMAIN%", context.domain_part);

  std::string hostname =
      ascii_lower(replace_all(server.hostname, "%EMAILDOMAIN%", context.domain_part));
  if (!is_valid_host_name(hostname)) return std::nullopt;
  // A '%' left over marks a placeholder that was not filled, and an empty username leaves nothing
  // to sign in with; in either case the server is dropped.
  if (username.empty() || username.find('%') != std::string::npos) return std::nullopt;

  const auto listed = [&](auto predicate) {
    return std::any_of(server.authentication.begin(), server.authentication.end(), predicate);
  };
  std::string authentication;
  // OAuth2 wins when listed in any letter case, or when requires_oauth_provider holds for the
  // host, even if password types are listed as well. Password types are compared exactly, so
  // "PLAIN" does not count.
  if (listed([](const std::string& a) { return ascii_iequals(a, "oauth2"); }) ||
      requires_oauth_provider(hostname)) {
    authentication = "oauth2";
  } else if (listed(
                 [](const std::string& a) { return a == "plain" || a == "password-cleartext"; })) {
    authentication = "password";
  } else {
    return std::nullopt;
  }
  return MailServer{server.type, std::move(hostname), server.port, std::move(username),
                    std::move(authentication)};
}

std::optional<MailSetup> assemble_autoconfig_setup(const AddressContext& context,
                                                   const XmlConfig& config) {
  const XmlProvider& provider = config.email_provider;
  std::optional<MailServer> imap, pop3;
  for (const XmlServer& server : provider.incoming) {
    if (server.type != "imap" && server.type != "pop3") continue;
    std::optional<MailServer>& slot = server.type == "imap" ? imap : pop3;
    if (slot) continue;  // only the first usable server of each protocol
    slot = map_autoconfig_servers(server, context);
  }
  std::optional<MailServer> smtp;
  for (const XmlServer& server : provider.outgoing) {
    if (server.type != "smtp") continue;
    // The first SMTP server that maps is taken; unusable ones before it are passed over.
    smtp = map_autoconfig_servers(server, context);
    if (smtp) break;
  }
  // At least one incoming server and one SMTP server are needed. When both IMAP and POP3 are
  // usable, IMAP comes first in `incoming`.
  if ((!imap && !pop3) || !smtp) return std::nullopt;

  MailSetup setup;
  setup.email = context.address;
  // Without a display name, the provider is named after the address's domain.
  setup.provider = provider.display_name.empty() ? context.domain_part : provider.display_name;
  setup.source = context.source;
  if (imap) setup.incoming.push_back(std::move(*imap));
  if (pop3) setup.incoming.push_back(std::move(*pop3));
  setup.outgoing = std::move(*smtp);
  // The assembled setup must still pass the account rules, or nothing is returned.
  if (!validate_mail_setup(setup)) return std::nullopt;
  return setup;
}

std::optional<MailSetup> setup_from_autoconfig(std::string_view text,
                                               const AddressContext& context) {
  auto config = read_autoconfig(text);
  // The refusal text is dropped, so a caller sees only that no setup came of the document.
  if (!config) return std::nullopt;
  return assemble_autoconfig_setup(context, *config);
}

}  // namespace velmora::mail_setup
