/*
 * Reads account records from JSON, writes them back as JSON by hand, and checks their fields.
 * Reading runs parse_mail_setup or parse_mail_setup_list, then read_mail_setup, then
 * read_mail_server. Each of these uses fields() to accept either an object with exactly the known
 * keys or an array of values in field order. Writing goes through one Writer: with pretty off it
 * yields the fixed compact form whose bytes are hashed into the credential entry name, and with
 * pretty on it adds line breaks and indentation. Validation is separate from reading, so a record
 * with port 0 or an unknown protocol reads fine and only validate_mail_setup refuses it.
 */
#include "mail_account/mail_setup.hpp"

#include <array>
#include <charconv>

#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_account {

namespace {

using json::Json;

Failure reading(std::string what) { return fail(std::move(what)); }

Result<std::string> read_text(const Json& v, const char* key) {
  // Only a JSON string is accepted; a number or null in a text field fails, and the message names
  // the key in backticks.
  if (!v.is_string()) return reading(std::string("`") + key + "` must be a string");
  return v.get<std::string>();
}

// The members of an object or array form, in field order; a missing or extra
// key, or an array of another length, refuses the value.
template <std::size_t N>
Result<std::array<const Json*, N>> fields(const Json& value, const std::array<const char*, N>& keys,
                                          const char* what) {
  std::array<const Json*, N> out{};
  // In the array form, elements map to keys by position (element 0 to keys[0], and so on), and no
  // key matching happens.
  if (value.is_array()) {
    if (value.size() != N) {
      return reading(std::string(what) + " must have exactly " + std::to_string(N) + " values");
    }
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return reading(std::string(what) + " must be an object or an array");
  // Each member key is compared with every expected key. A member that matches none fails at once,
  // and the message names it.
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (it.key() == keys[i]) {
        out[i] = &it.value();
        known = true;
      }
    }
    if (!known) return reading(std::string("unknown key `") + it.key() + "` in " + what);
  }
  // `out` starts as all null pointers, so a slot still null here is a key the object lacks. For
  // example, a server object without `port` fails with "missing key `port` in a server".
  for (std::size_t i = 0; i < N; ++i) {
    if (!out[i]) return reading(std::string("missing key `") + keys[i] + "` in " + what);
  }
  return out;
}

constexpr std::array<const char*, 5> kServerKeys{"protocol", "hostname", "port", "username",
                                                 "authentication"};
constexpr std::array<const char*, 5> kSetupKeys{"email", "provider", "source", "incoming",
                                                "outgoing"};

// JSON string content: the quotation mark and the backslash escaped, the five
// short escapes, \u00xx for the other code points below 0x20, every other byte
// as it is.
void append_string(std::string& out, std::string_view s) {
  // Bytes 0x80 and above fall through to the default branch unchanged, so UTF-8 text is written as
  // it is. These rules must not change, because the compact output is hashed.
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// One writer for both forms; `level` is the nesting depth, used only by the
// pretty form for its indentation.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}
  std::string out;

  // Member order here is the field order and matches kSetupKeys. Changing it changes every compact
  // form, and so every credential entry name.
  void setup(const MailSetup& s, int level) {
    open('{', level);
    member("email", level + 1, true);
    append_string(out, s.email);
    member("provider", level + 1, false);
    append_string(out, s.provider);
    member("source", level + 1, false);
    append_string(out, s.source);
    member("incoming", level + 1, false);
    // An empty list is written as [] directly; going through open and close would put the closing
    // bracket on its own line in the pretty form.
    if (s.incoming.empty()) {
      out += "[]";
    } else {
      open('[', level + 1);
      for (std::size_t i = 0; i < s.incoming.size(); ++i) {
        element(level + 2, i == 0);
        server(s.incoming[i], level + 2);
      }
      close(']', level + 1);
    }
    member("outgoing", level + 1, false);
    server(s.outgoing, level + 1);
    close('}', level);
  }

  void list(const std::vector<MailSetup>& setups) {
    if (setups.empty()) {
      out += "[]";
      return;
    }
    open('[', 0);
    for (std::size_t i = 0; i < setups.size(); ++i) {
      element(1, i == 0);
      setup(setups[i], 1);
    }
    close(']', 0);
  }

 private:
  void server(const MailServer& s, int level) {
    open('{', level);
    member("protocol", level + 1, true);
    append_string(out, s.protocol);
    member("hostname", level + 1, false);
    append_string(out, s.hostname);
    member("port", level + 1, false);
    out += std::to_string(s.port);
    member("username", level + 1, false);
    append_string(out, s.username);
    member("authentication", level + 1, false);
    append_string(out, s.authentication);
    close('}', level);
  }

  // open adds only the bracket; line breaks come from element(), member() and close().
  void open(char bracket, int) { out.push_back(bracket); }
  // In the pretty form the closing bracket starts a new line at the parent's depth. For example,
  // level 1 gives a line break and two spaces before the bracket.
  void close(char bracket, int level) {
    if (pretty_) newline(level);
    out.push_back(bracket);
  }
  // The comma goes before every item but the first, so no trailing comma is ever written.
  void element(int level, bool first) {
    if (!first) out.push_back(',');
    if (pretty_) newline(level);
  }
  void member(const char* key, int level, bool first) {
    element(level, first);
    append_string(out, key);
    out += pretty_ ? ": " : ":";
  }
  void newline(int level) {
    out.push_back('\n');
    // Two spaces per level: level 2 indents by 4 spaces.
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  bool pretty_;
};

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Four decimal numbers from 0 to 255 without leading zeros.
bool is_ipv4(std::string_view name) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = name.find('.', pos);
    std::string_view part =
        name.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // Parts are at most three digits, so from_chars cannot overflow an int, and the digit loop
    // guarantees it parses the whole part.
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    // A part such as "07" is refused for its leading zero, while "0" on its own is allowed.
    if (part.size() > 1 && part[0] == '0') return false;
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// The username must be non-empty, at most 254 bytes, and free of control characters. The protocol
// is left to validate_mail_setup, because incoming and outgoing servers allow different protocols.
bool server_fields_valid(const MailServer& s) {
  return is_valid_host_name(s.hostname) && s.port != 0 && !s.username.empty() &&
         s.username.size() <= 254 && !utf8::contains_control(s.username) &&
         (s.authentication == "password" || s.authentication == "oauth2");
}

}  // namespace

// ---------------------------------------------------------------- reading

Result<MailServer> read_mail_server(const Json& value) {
  // The five pointers come back in kServerKeys order, so indices 0 to 4 are protocol, hostname,
  // port, username and authentication.
  auto f = fields(value, kServerKeys, "a server");
  if (!f) return f.failure();
  MailServer s;
  auto protocol = read_text(*(*f)[0], "protocol");
  if (!protocol) return protocol.failure();
  auto hostname = read_text(*(*f)[1], "hostname");
  if (!hostname) return hostname.failure();
  auto port = json::as_u64(*(*f)[2]);
  // Fails when as_u64 gives no value or a value above 65535; the cast below relies on that bound.
  if (!port || *port > 65535) return reading("`port` must be an integer from 0 to 65535");
  auto username = read_text(*(*f)[3], "username");
  if (!username) return username.failure();
  auto authentication = read_text(*(*f)[4], "authentication");
  if (!authentication) return authentication.failure();
  s.protocol = std::move(*protocol);
  s.hostname = std::move(*hostname);
  s.port = static_cast<std::uint16_t>(*port);
  s.username = std::move(*username);
  s.authentication = std::move(*authentication);
  return s;
}

Result<MailSetup> read_mail_setup(const Json& value) {
  auto f = fields(value, kSetupKeys, "an account setup");
  if (!f) return f.failure();
  MailSetup s;
  auto email = read_text(*(*f)[0], "email");
  if (!email) return email.failure();
  auto provider = read_text(*(*f)[1], "provider");
  if (!provider) return provider.failure();
  auto source = read_text(*(*f)[2], "source");
  if (!source) return source.failure();
  const Json& incoming = *(*f)[3];
  // Any array length is read, including an empty one. The limit of one or two servers is checked
  // only by validate_mail_setup.
  if (!incoming.is_array()) return reading("`incoming` must be an array");
  for (const Json& item : incoming) {
    auto server = read_mail_server(item);
    if (!server) return server.failure();
    s.incoming.push_back(std::move(*server));
  }
  auto outgoing = read_mail_server(*(*f)[4]);
  if (!outgoing) return outgoing.failure();
  s.email = std::move(*email);
  s.provider = std::move(*provider);
  s.source = std::move(*source);
  s.outgoing = std::move(*outgoing);
  return s;
}

Result<MailSetup> parse_mail_setup(std::string_view text) {
  auto parsed = json::parse_strict(text);
  // A syntax error is returned with the parser's own message as the failure text.
  if (auto* e = std::get_if<json::ParseError>(&parsed)) return reading(e->message);
  return read_mail_setup(std::get<Json>(parsed));
}

Result<std::vector<MailSetup>> parse_mail_setup_list(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (auto* e = std::get_if<json::ParseError>(&parsed)) return reading(e->message);
  const Json& list = std::get<Json>(parsed);
  // One bad record fails the whole list; no partial list is returned.
  if (!list.is_array()) return reading("the account settings must be an array");
  std::vector<MailSetup> out;
  for (const Json& item : list) {
    auto setup = read_mail_setup(item);
    if (!setup) return setup.failure();
    out.push_back(std::move(*setup));
  }
  return out;
}

// ---------------------------------------------------------------- writing

std::string serialize_mail_setup(const MailSetup& setup) {
  Writer w(false);
  w.out.reserve(128);
  w.setup(setup, 0);
  return std::move(w.out);
}

std::string serialize_mail_setup_list(const std::vector<MailSetup>& setups) {
  Writer w(false);
  w.list(setups);
  return std::move(w.out);
}

namespace {
// Parses the compact text back with an order-keeping parser, so members come out in the written
// order. When the text does not parse, the result is empty.
std::optional<json::OrderedJson> ordered_value(const std::string& text) {
  auto parsed = json::parse_strict_ordered(text);
  if (auto* value = std::get_if<json::OrderedJson>(&parsed)) return std::move(*value);
  return std::nullopt;
}
}  // namespace

std::optional<json::OrderedJson> mail_setup_value(const MailSetup& setup) {
  return ordered_value(serialize_mail_setup(setup));
}

std::optional<json::OrderedJson> mail_setup_list_value(const std::vector<MailSetup>& setups) {
  return ordered_value(serialize_mail_setup_list(setups));
}

std::string serialize_mail_setup_list_pretty(const std::vector<MailSetup>& setups) {
  Writer w(true);
  w.list(setups);
  return std::move(w.out);
}

// ---------------------------------------------------------------- validation

bool is_valid_host_name(std::string_view name) {
  // At least one dot is required, so a single-label name is refused.
  if (name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = name.find('.', pos);
    std::string_view label =
        name.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // Each label is 1 to 63 letters, digits or hyphens. An empty label, as in "a..b" or a trailing
    // dot, fails here.
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      if (!is_label_char(c)) return false;
    }
    // A label may not start or end with a hyphen.
    if (label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return !is_ipv4(name);
}

Result<std::string> validate_email_address(std::string_view address) {
  // The address is split at the first '@'; a second '@' later in the text marks the address bad.
  std::size_t at = address.find('@');
  if (at == std::string_view::npos) return fail(ui_language::text(texts::kEnterValidEmail));
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  // The local part must be 1 to 64 bytes, the whole address under 255 bytes, and every local byte
  // printable ASCII from 0x21 to 0x7E, so a space is refused.
  bool bad = local.empty() || local.size() > 64 || address.size() >= 255 ||
             domain.find('@') != std::string_view::npos;
  for (char c : local) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) bad = true;
  }
  if (bad || !is_valid_host_name(domain)) {
    return fail(ui_language::text(texts::kEnterValidEmailExample));
  }
  // On success the result is the text after the '@', not the address.
  return std::string(domain);
}

Status validate_mail_setup(const MailSetup& setup) {
  auto address = validate_email_address(setup.email);
  if (!address) return address.failure();
  // Checks run in a fixed order and the first failure's text is returned: the address, then counts
  // and lengths, then every server's fields, then the protocols.
  if (setup.incoming.empty() || setup.incoming.size() > 2 || setup.provider.size() > 200 ||
      setup.source.size() > 2048) {
    return fail(ui_language::text(texts::kInvalidConfiguration));
  }
  for (const MailServer& s : setup.incoming) {
    if (!server_fields_valid(s)) return fail(ui_language::text(texts::kCheckServer));
  }
  if (!server_fields_valid(setup.outgoing)) return fail(ui_language::text(texts::kCheckServer));
  // Protocols are checked only after all field checks. A server with both a bad port and a bad
  // protocol therefore reports the server text.
  for (const MailServer& s : setup.incoming) {
    if (s.protocol != "imap" && s.protocol != "pop3") {
      return fail(ui_language::text(texts::kInvalidProtocol));
    }
  }
  if (setup.outgoing.protocol != "smtp") return fail(ui_language::text(texts::kInvalidProtocol));
  return {};
}

// The consumer mail domains of Google and Microsoft whose accounts need the
// provider's own sign-in (OAuth).
constexpr std::array<std::string_view, 4> kOAuthOnlyDomains{"gmail.com", "googlemail.com",
                                                            "outlook.com", "hotmail.com"};

// A host matches a listed domain exactly, or as a subdomain when the byte just before the suffix
// is '.'. So "mail." followed by the domain matches, while "x" followed directly by the domain
// does not. Case is not folded.
bool requires_oauth_provider(std::string_view host) {
  for (std::string_view domain : kOAuthOnlyDomains) {
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace velmora::mail_account
