/*
 * Probes one mail server at a time: it resolves the host, connects to the first address that
 * answers, starts TLS, and then runs a short dialogue through ServerDialogue. The dialogue reads
 * the protocol's greeting and, when a password is given, signs in with that protocol's own
 * commands before signing out. ServerDialogue owns the stream and keeps one deadline and one
 * running byte count across every read, so the three protocol dialogues share the same limits.
 * Each problem becomes a MailServerCheck whose flags show how far the probe got: unreachable
 * before a valid greeting, reached after it, and signed in only when the server accepts.
 * run_connection_test probes the incoming server and then the outgoing one.
 */
#include "mail_setup/probe.hpp"

#include <algorithm>

#include "mail_engine/imap_session.hpp"
#include "mail_setup/settings.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_setup {

// Account setup works on the account record throughout.
using namespace mail_account;  // NOLINT(google-build-using-namespace)

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Wraps a bilingual text, in the current interface language, as a failure; callers that build a
// MailServerCheck take its .text.
Failure text(BiText pair) { return fail(ui_language::text(pair)); }

// A failure before the greeting was confirmed, with neither flag set.
MailServerCheck unreachable(std::string error) { return {false, false, std::move(error)}; }
// The greeting was confirmed but there was no sign-in; the error is empty only when no password
// was given.
MailServerCheck reached(std::optional<std::string> error) {
  return {true, false, std::move(error)};
}
MailServerCheck signed_in() { return {true, true, std::nullopt}; }

// Only ASCII letters change, so UTF-8 multibyte sequences pass through untouched and the byte
// length stays the same.
std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

// A protocol name other than the three known ones never matches, so its probe ends as unreachable.
// SMTP accepts both a final "220 " line and the first line of a multi-line "220-" greeting;
// smtp_dialogue reads the rest of the latter.
bool greeting_matches(std::string_view protocol, std::string_view line) {
  if (protocol == "imap") return line.size() > 3 && line.starts_with("* OK");
  if (protocol == "pop3") return line.size() > 2 && line.starts_with("+OK");
  if (protocol == "smtp") {
    return line.size() > 3 && (line.starts_with("220 ") || line.starts_with("220-"));
  }
  return false;
}

// Some line of the EHLO reply lists PLAIN among the words of its AUTH
// keyword: "250-AUTH LOGIN PLAIN" qualifies, "250-AUTH=PLAIN" does not.
bool offers_plain(const std::string& reply) {
  // Upper-casing the whole reply first makes the AUTH and PLAIN comparisons case-insensitive.
  const std::string upper = ascii_upper(reply);
  std::size_t pos = 0;
  while (pos < upper.size()) {
    std::size_t end = upper.find('\n', pos);
    std::string_view line(upper.data() + pos,
                          (end == std::string::npos ? upper.size() : end) - pos);
    // The next start is set before the line is examined, so each continue moves on; a last line
    // without a newline is still examined.
    pos = end == std::string::npos ? upper.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Eight bytes are a code prefix such as "250-" plus "AUTH"; anything shorter cannot name a
    // mechanism.
    if (line.size() < 8) continue;
    // The code itself is not checked here, because read_smtp_reply already required 250 on every
    // line.
    std::string_view rest = line.substr(4);
    if (!rest.starts_with("AUTH")) continue;
    // Splits the rest on spaces and tabs, and the first word is AUTH itself. For example,
    // "250-AUTH=PLAIN" yields the single word "AUTH=PLAIN" and does not qualify, while "250-AUTH
    // LOGIN PLAIN" yields "PLAIN" and does.
    std::size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      std::size_t start = i;
      while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t') ++i;
      if (rest.substr(start, i - start) == "PLAIN") return true;
    }
  }
  return false;
}

// The SASL response followed by CRLF, wiped once written.
Status write_secret(ServerDialogue& dialogue, std::string prefix, std::string_view username,
                    std::string_view password) {
  std::string encoded = encode_sasl_plain(username, password);
  std::string line = std::move(prefix) + encoded + "\r\n";
  crypto::wipe(encoded);
  // The status is kept and returned only after the line is wiped, so a failed write still clears
  // the secret.
  Status written = dialogue.write_server_bytes(line);
  crypto::wipe(line);
  return written;
}

// Uses AUTHENTICATE PLAIN with the tag m1. The server must answer with a "+" continuation before
// the secret is sent; untagged lines are then skipped until the m1 status line. If none of
// kProbeReplyLines lines carries the tag, ok stays false and the result is a rejected sign-in.
// Because the greeting was already confirmed, every failure here reports reachable.
MailServerCheck imap_dialogue(ServerDialogue& d, const MailServer& server,
                              std::string_view password) {
  if (Status s = d.write_server_bytes("m1 AUTHENTICATE PLAIN\r\n"); !s) return reached(s.error());
  auto go_ahead = d.read_server_line();
  if (!go_ahead) return reached(go_ahead.error());
  if (!go_ahead->starts_with("+")) return reached(text(texts::kNoImapPlain).text);
  if (Status s = write_secret(d, "", server.username, password); !s) return reached(s.error());

  bool ok = false;
  for (std::size_t i = 0; i < kProbeReplyLines; ++i) {
    auto line = d.read_server_line();
    if (!line) return reached(line.error());
    // Untagged lines that come before the tagged status are ignored.
    if (!line->starts_with("m1 ")) continue;
    // The tag is matched in lower case, but OK is compared after upper-casing, so "m1 ok" also
    // counts.
    const std::string upper = ascii_upper(*line);
    ok = upper.size() > 4 && upper.starts_with("M1 OK");
    break;
  }
  (void)d.write_server_bytes("m2 LOGOUT\r\n");
  // The verdict rests only on the tagged reply; the result of the logout write just above is
  // ignored.
  return ok ? signed_in() : reached(text(texts::kSignInRejected).text);
}

MailServerCheck smtp_dialogue(ServerDialogue& d, const MailServer& server,
                              std::string_view password, std::string_view greeting) {
  if (greeting.starts_with("220-")) {
    auto rest = d.read_smtp_reply("220");
    if (!rest) return reached(rest.error());
  }
  const std::string ehlo = "EHLO " + std::string(settings::kProbeClientName) + "\r\n";
  if (Status s = d.write_server_bytes(ehlo); !s) return reached(s.error());
  auto reply = d.read_smtp_reply("250");
  if (!reply) return reached(reply.error());
  if (!offers_plain(*reply)) return reached(text(texts::kNoSmtpPlain).text);
  if (Status s = write_secret(d, "AUTH PLAIN ", server.username, password); !s) {
    return reached(s.error());
  }
  // Any failure to get 235, whether another code, a time-out or a closed connection, counts as a
  // rejected sign-in rather than as its own error.
  const bool ok = d.read_smtp_reply("235").ok();
  (void)d.write_server_bytes("QUIT\r\n");
  return ok ? signed_in() : reached(text(texts::kSmtpSignInRejected).text);
}

// Sends USER and then PASS as plain commands over the TLS stream, and each must get a "+OK" line.
// The PASS line is wiped right after the write, before its status is checked.
MailServerCheck pop3_dialogue(ServerDialogue& d, const MailServer& server,
                              std::string_view password) {
  if (Status s = d.write_server_bytes("USER " + server.username + "\r\n"); !s)
    return reached(s.error());
  auto user = d.read_server_line();
  if (!user) return reached(user.error());
  if (!user->starts_with("+OK")) return reached(text(texts::kPopUserRejected).text);

  std::string pass = "PASS " + std::string(password) + "\r\n";
  Status written = d.write_server_bytes(pass);
  crypto::wipe(pass);
  if (!written) return reached(written.error());
  auto answer = d.read_server_line();
  if (!answer) return reached(answer.error());
  // Only the first line after PASS decides; "-ERR" or anything else is a rejection.
  const bool ok = answer->starts_with("+OK");
  (void)d.write_server_bytes("QUIT\r\n");
  return ok ? signed_in() : reached(text(texts::kSignInRejected).text);
}

}  // namespace

// ---------------------------------------------------------------- values

json::OrderedJson server_check_value(const MailServerCheck& check) {
  json::OrderedJson out = json::OrderedJson::object();
  out["reachable"] = check.reachable;
  out["authenticated"] = check.authenticated;
  // A missing error becomes JSON null rather than an absent key, so every value carries all three
  // keys.
  out["error"] = check.error ? json::OrderedJson(*check.error) : json::OrderedJson(nullptr);
  return out;
}

json::OrderedJson setup_check_value(const MailSetupCheck& check) {
  json::OrderedJson out = json::OrderedJson::object();
  out["incoming"] = server_check_value(check.incoming);
  out["outgoing"] = server_check_value(check.outgoing);
  return out;
}

// Example: user "a" and password "b" give the four bytes NUL a NUL b, which encode to "AGEAYg==";
// the reserve covers the two NUL separators. The raw buffer is wiped after encoding, so only the
// base64 copy remains.
std::string encode_sasl_plain(std::string_view username, std::string_view password) {
  std::string raw;
  raw.reserve(username.size() + password.size() + 2);
  raw.push_back('\0');
  raw.append(username);
  raw.push_back('\0');
  raw.append(password);
  std::string out = crypto::base64_encode(raw);
  crypto::wipe(raw);
  return out;
}

// ---------------------------------------------------------------- dialogue

ServerDialogue::ServerDialogue(std::unique_ptr<net::TlsStream> stream, const ProbeOptions& options)
    : stream_(std::move(stream)),
      socket_timeout_(options.socket_timeout),
      deadline_(Clock::now() + options.dialogue_time) {}

// Closing here means every return path of the probe ends the TLS connection; a null stream is
// skipped.
ServerDialogue::~ServerDialogue() {
  if (stream_) stream_->close();
}

// Each byte's wait is the socket time-out, shortened to what is left before the dialogue deadline
// when that is smaller. Example with 8 s per read and 30 s in all: after 25 s, 5 s are left, the
// wait is 5 s, and a time-out then reports the deadline rather than an interrupted read. The byte
// count runs across all reads of one dialogue.
Result<std::string> ServerDialogue::read_server_line() {
  std::string line;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline_) return text(texts::kResponseTimedOut);
    auto left = std::chrono::duration_cast<milliseconds>(deadline_ - now);
    // Truncating to whole milliseconds can leave zero when less than 1 ms remains, and that is
    // treated as expired.
    if (left.count() <= 0) return text(texts::kResponseTimedOut);
    const bool last_wait = left < socket_timeout_;
    stream_->set_io_timeout(last_wait ? left : socket_timeout_);
    // One byte at a time from the stream's buffer (it refills 8 KiB at once),
    // so that the line and dialogue limits and the deadline hold exactly.
    auto byte = stream_->read_exact(1);
    if (net::failed(byte)) {
      const net::NetErrorKind kind = net::error_of(byte).kind;
      if (kind == net::NetErrorKind::closed) return text(texts::kServerClosed);
      // A wait cut short by the dialogue's deadline is the deadline's failure.
      if (kind == net::NetErrorKind::timeout && last_wait) return text(texts::kResponseTimedOut);
      return text(texts::kReadInterrupted);
    }
    ++bytes_read_;
    line += std::get<0>(byte);
    // Both limits are checked after the byte is counted, so the line ending counts too: a line of
    // 8192 bytes passes, and the 8193rd byte fails.
    if (bytes_read_ > kProbeDialogueLimit || line.size() > kProbeLineLimit) {
      return text(texts::kResponseTooLong);
    }
    // Only LF ends a line, and a CR stays in the returned line. UTF-8 is checked once per complete
    // line, because a partial line could end inside a multibyte sequence.
    if (line.back() == '\n') {
      if (!utf8::valid(line)) return text(texts::kInvalidResponse);
      return line;
    }
  }
}

// Reads lines until one whose fourth byte is not '-', and a line without the code fails at once.
// count is checked after each line is read, so a reply may have kProbeReplyLines lines, and the
// 101st line fails.
Result<std::string> ServerDialogue::read_smtp_reply(std::string_view code) {
  std::string reply;
  for (std::size_t count = 1;; ++count) {
    auto line = read_server_line();
    if (!line) return line.failure();
    reply += *line;
    // A line shorter than three bytes cannot carry a code and counts as a rejection.
    if (line->size() < 3 || std::string_view(*line).substr(0, 3) != code) {
      return text(texts::kSmtpCommandRejected);
    }
    if (count > kProbeReplyLines) return text(texts::kSmtpReplyTooLong);
    if (line->size() > 3 && (*line)[3] == '-') continue;
    return reply;
  }
}

// Writes use the full socket time-out and are bound by neither the dialogue deadline nor the byte
// count. The time-out is set again each time because read_server_line may have shortened it.
Status ServerDialogue::write_server_bytes(std::string_view bytes) {
  stream_->set_io_timeout(socket_timeout_);
  auto written = stream_->write_all(bytes);
  if (net::failed(written)) return text(texts::kWriteInterrupted);
  return {};
}

// ---------------------------------------------------------------- probe

MailServerCheck probe_mail_server(const MailServer& server,
                                  std::optional<std::string_view> password,
                                  const ProbeOptions& options) {
  // A resolver in the options replaces the system lookup; an empty std::function tests false.
  auto endpoints = options.resolver ? options.resolver(server.hostname, server.port)
                                    : net::resolve(server.hostname, server.port);
  if (net::failed(endpoints)) return unreachable(text(texts::kCannotResolve).text);

  net::TlsOptions tls;
  tls.connect_timeout = options.connect_timeout;
  tls.io_timeout = options.socket_timeout;
  tls.max_addresses = options.max_addresses;
  // The same options, with the per-read time-out, also go to start_mail_tls below.
  auto socket = net::connect_first(std::get<0>(endpoints), tls);
  if (net::failed(socket)) return unreachable(text(texts::kServerNotResponding).text);
  if (tls.io_timeout.count() <= 0) return unreachable(text(texts::kCannotSetTimeout).text);

  auto stream = mail_engine::start_mail_tls(server.hostname, std::move(std::get<0>(socket)), tls);
  if (!stream) return unreachable(stream.error());

  // The dialogue deadline starts here, after TLS, so connect and handshake time do not count
  // against it.
  ServerDialogue dialogue(std::move(*stream), options);
  auto greeting = dialogue.read_server_line();
  if (!greeting) return unreachable(greeting.error());
  if (!greeting_matches(server.protocol, *greeting)) {
    return unreachable(text(texts::kProtocolNotConfirmed).text);
  }
  // Without a password the probe stops after the greeting, with no error and authenticated false.
  if (!password) return reached(std::nullopt);
  // For accounts set to oauth2, or hosts that requires_oauth_provider selects, no sign-in is
  // tried; the check reports reached with the OAuth message.
  if (server.authentication == "oauth2" || requires_oauth_provider(server.hostname)) {
    return reached(text(texts::kOAuthSignIn).text);
  }
  if (server.protocol == "imap") return imap_dialogue(dialogue, server, *password);
  if (server.protocol == "smtp") return smtp_dialogue(dialogue, server, *password, *greeting);
  // Any protocol other than imap and smtp arrives here as pop3, because greeting_matches already
  // refused unknown names.
  return pop3_dialogue(dialogue, server, *password);
}

Status check_test_arguments(const MailSetup& setup, const std::optional<std::string>& password) {
  if (Status valid = validate_mail_setup(setup); !valid) return valid;
  if (setup.incoming.size() != 1) return text(texts::kChooseOneIncomingProtocol);
  // A NUL would break the SASL PLAIN separators, and CR or LF would end a command line early. The
  // explicit length 3 keeps the NUL in the search set, since the literal alone would stop at it.
  if (password && (password->empty() || password->size() > kMaxPasswordBytes ||
                   password->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)) {
    return text(texts::kCheckPassword);
  }
  return {};
}

// setup.incoming must hold at least one entry, and check_test_arguments requires exactly one. Each
// probe opens its own connection and gets its own deadline.
MailSetupCheck run_connection_test(const MailSetup& setup, std::optional<std::string_view> password,
                                   const ProbeOptions& options) {
  MailSetupCheck check;
  check.incoming = probe_mail_server(setup.incoming.front(), password, options);
  check.outgoing = probe_mail_server(setup.outgoing, password, options);
  return check;
}

}  // namespace velmora::mail_setup
