/*
 * This is an SMTP submission client over a TlsStream. connect resolves the host, connects, turns
 * off Nagle, starts TLS and requires a 220 greeting. ehlo records the server's extensions, and
 * authenticate tries PLAIN first, then LOGIN. send runs MAIL, RCPT, DATA, the dot-stuffed body and
 * the final dot. Each command is a step with its own deadline, which Impl::arm spreads over that
 * step's reads and writes. Any transport or framing failure marks the client broken, and every
 * later write and read then refuses. submit and check_sign_in run the whole dialogue in the order
 * connect, ehlo, authenticate, then send or noop, and they QUIT once sign-in has succeeded.
 */
#include "net/smtp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "support/crypto.hpp"

namespace velmora::net::smtp {

using crypto::base64_encode;
using crypto::wipe;

namespace {

using Clock = std::chrono::steady_clock;

// These bound one reply. Each line may hold at most 4096 bytes, and a multi-line reply, such as a
// long EHLO list, may hold at most 100 lines.
constexpr std::size_t kMaxReplyLine = 4096;
constexpr std::size_t kMaxReplyLines = 100;

// Keeps the transport's error kind, such as timeout or closed, with no reply code.
Error network_error(Phase phase, const NetError& e) {
  return Error{phase, ErrorKind::network, e.kind, 0, e.detail};
}

// Used for failures this code finds itself rather than the transport. The net kind is fixed to
// protocol, and the code stays 0 when there is no server reply to blame.
Error make_error(Phase phase, ErrorKind kind, std::string detail, int code = 0) {
  return Error{phase, kind, NetErrorKind::protocol, code, std::move(detail)};
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A plain domain name: letter/digit/hyphen labels separated by dots.
bool is_plain_domain(std::string_view name) {
  // 253 is the longest name DNS text form allows, and each label is capped at 63 below.
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  // Starting with '.' as the previous character makes a leading dot hit the empty-label check. So
  // ".a" and "a..b" fail, as do "-a" and "a-.b".
  char previous = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (label == 0 && c == '-') return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    previous = c;
  }
  // A trailing dot leaves label at 0, so "mail.example." is refused.
  return label > 0 && previous != '-';
}

std::string default_client_name() {
  char buffer[256] = {};
  // One byte is kept back from gethostname so that the buffer stays NUL-terminated even when the
  // name is truncated. A host name that is not a plain domain, for example one with an underscore,
  // falls back to "localhost".
  if (::gethostname(buffer, sizeof buffer - 1) == 0 && is_plain_domain(buffer)) return buffer;
  return "localhost";
}

// An address that can stand between angle brackets in MAIL or RCPT: printable
// ASCII without spaces and without the brackets themselves.
bool sendable_address(std::string_view address) {
  // An empty address passes. send refuses empty recipients itself but lets an empty sender
  // through, giving MAIL FROM:<>.
  return std::all_of(address.begin(), address.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '<' && c != '>';
  });
}

bool has_8bit(std::string_view data) {
  return std::any_of(data.begin(), data.end(),
                     [](char c) { return static_cast<unsigned char>(c) > 0x7f; });
}

}  // namespace

// These texts go into error messages. The "?" after the switch covers a value outside the
// enumerators.
std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::connect:
      return "connect";
    case Phase::greeting:
      return "greeting";
    case Phase::ehlo:
      return "EHLO";
    case Phase::auth:
      return "AUTH";
    case Phase::mail:
      return "MAIL";
    case Phase::rcpt:
      return "RCPT";
    case Phase::data:
      return "DATA";
    case Phase::content:
      return "message";
    case Phase::end_of_data:
      return "end of data";
    case Phase::noop:
      return "NOOP";
    case Phase::quit:
      return "QUIT";
  }
  return "?";
}

// Every line ending becomes CRLF, a dot at the start of a line is doubled, and the terminating
// ".\r\n" is appended. For example, "a\n.b" becomes "a\r\n..b\r\n.\r\n".
std::string dot_stuff(std::string_view message) {
  std::string out;
  // This reserves room for about one extra dot per 64 bytes plus the terminator; it is only a
  // starting size, and the string grows when needed.
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r' || c == '\n') {
      // CRLF, a bare LF and a bare CR each end one line.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  // A message without a final line break gets one, so the terminator always starts its own line.
  // An empty message yields just ".\r\n".
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

// ---------------------------------------------------------------- client

struct Client::Impl {
  std::unique_ptr<Stream> stream;
  // The constructor sets this with dynamic_cast. It is null for any other Stream, and steps then
  // have no deadline.
  TlsStream* tls = nullptr;  // the same object when the stream is ours; for step deadlines
  Options options;
  std::vector<std::string> extensions;  // EHLO lines after the first, upper case
  // This is set on any transport or framing failure and is never cleared, so a broken client
  // refuses every later command.
  bool broken = false;
  // End of the current step; begin_step sets it before each command.
  Clock::time_point deadline{};

  // A configured timeout of zero or less falls back to 25 seconds per step.
  std::chrono::milliseconds step_timeout() const {
    return options.tls.io_timeout.count() > 0 ? options.tls.io_timeout
                                              : std::chrono::milliseconds(25000);
  }

  void begin_step() { deadline = Clock::now() + step_timeout(); }

  // Every read or write of a step waits at most for what is left of the step.
  bool arm(Phase phase, Error& error) {
    // Without a TlsStream the I/O cannot be bounded, so no deadline applies.
    if (!tls) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A step whose time is used up fails before touching the stream and marks the connection
    // broken.
    if (left.count() <= 0) {
      broken = true;
      error = Error{phase, ErrorKind::network, NetErrorKind::timeout, 0, "step timed out"};
      return false;
    }
    // For example, with a 25000 ms step that spent 20000 ms writing, the reply read waits at most
    // 5000 ms.
    tls->set_io_timeout(left);
    return true;
  }

  SmtpResult<std::monostate> write(Phase phase, std::string_view data) {
    if (broken || !stream) {
      return Error{phase, ErrorKind::network, NetErrorKind::closed, 0, "connection is closed"};
    }
    Error error;
    if (!arm(phase, error)) return error;
    auto r = stream->write_all(data);
    if (net::failed(r)) {
      // After a failed or partial write the dialogue is out of step, so the connection is marked
      // broken.
      broken = true;
      return network_error(phase, net::error_of(r));
    }
    return std::monostate{};
  }

  SmtpResult<Reply> read_reply(Phase phase) {
    if (broken || !stream) {
      return Error{phase, ErrorKind::network, NetErrorKind::closed, 0, "connection is closed"};
    }
    Reply reply;
    // Lines are read until one that is just three digits or has a space as its fourth character;
    // lines such as "250-SIZE" continue the reply.
    for (std::size_t n = 0; n < kMaxReplyLines; ++n) {
      Error error;
      if (!arm(phase, error)) return error;
      auto line = stream->read_line(kMaxReplyLine);
      if (net::failed(line)) {
        broken = true;
        return network_error(phase, net::error_of(line));
      }
      const std::string& text = std::get<0>(line);
      // Each line needs three digits followed by nothing, a space or a hyphen. "250-PIPELINING"
      // and "250" pass, while "25x" and "250:" break the connection.
      if (text.size() < 3 || !std::isdigit(static_cast<unsigned char>(text[0])) ||
          !std::isdigit(static_cast<unsigned char>(text[1])) ||
          !std::isdigit(static_cast<unsigned char>(text[2])) ||
          (text.size() > 3 && text[3] != ' ' && text[3] != '-')) {
        broken = true;
        return make_error(phase, ErrorKind::malformed_reply, "not an SMTP reply line");
      }
      int code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
      // Every line of a multi-line reply must carry the first line's code.
      if (n > 0 && code != reply.code) {
        broken = true;
        return make_error(phase, ErrorKind::malformed_reply, "reply lines with different codes");
      }
      reply.code = code;
      // Only the text after the separator is kept, so "250" and "250 " both give an empty line.
      reply.lines.push_back(text.size() > 4 ? text.substr(4) : std::string());
      if (text.size() == 3 || text[3] == ' ') return reply;
    }
    // A reply still open after 100 lines breaks the connection without reading further.
    broken = true;
    return make_error(phase, ErrorKind::malformed_reply, "reply too long");
  }

  // One command (already with its CRLF) and its reply, which must be in the
  // class `expected` (2 for 2xx, 3 for 3xx).
  SmtpResult<Reply> command(Phase phase, std::string_view line, int expected) {
    // Each command starts a fresh deadline shared by its write and its reply read.
    begin_step();
    if (auto w = write(phase, line); failed(w)) return std::get<Error>(w);
    return expect(phase, read_reply(phase), expected);
  }

  // Only the hundreds digit is compared, so 354 passes when expected is 3 and 250 passes when it
  // is 2. On a mismatch the detail is the code plus the first line, as in "550 mailbox
  // unavailable", and the code is kept in the error.
  static SmtpResult<Reply> expect(Phase phase, SmtpResult<Reply> reply, int expected) {
    if (failed(reply)) return reply;
    const Reply& r = std::get<Reply>(reply);
    if (r.code / 100 != expected) {
      std::string detail = std::to_string(r.code);
      if (!r.lines.empty()) detail += " " + r.lines.front();
      return make_error(phase, ErrorKind::reply, std::move(detail), r.code);
    }
    return reply;
  }

  // The keyword matches a whole line, or a line where it is followed by a space or "=". So
  // "8BITMIME" matches "8BITMIME" but not "8BITMIMEX". The lines are already upper case, so the
  // keyword must be too.
  bool offers(std::string_view keyword) const {
    return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& line) {
      return line == keyword || (line.size() > keyword.size() && line.starts_with(keyword) &&
                                 (line[keyword.size()] == ' ' || line[keyword.size()] == '='));
    });
  }

  // The words of the AUTH line(s), "AUTH PLAIN LOGIN" and the old "AUTH=PLAIN".
  bool offers_mechanism(std::string_view mechanism) const {
    for (const std::string& line : extensions) {
      // Lines such as "AUTHX", or "AUTH" with nothing after it, are skipped; the prefix and its
      // separator take five characters.
      if (!line.starts_with("AUTH") || line.size() < 5 || (line[4] != ' ' && line[4] != '=')) {
        continue;
      }
      std::size_t pos = 5;
      // Words are split on single spaces, so "AUTH PLAIN LOGIN" yields PLAIN and LOGIN. Two spaces
      // in a row give an empty word, which matches no mechanism.
      while (pos < line.size()) {
        std::size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        if (std::string_view(line).substr(pos, end - pos) == mechanism) return true;
        pos = end + 1;
      }
    }
    return false;
  }
};

Client::Client(std::unique_ptr<Stream> stream, Options options) : impl_(std::make_unique<Impl>()) {
  // The pointer is taken before the stream is moved into impl; it aliases that stream and does not
  // own it.
  impl_->tls = dynamic_cast<TlsStream*>(stream.get());
  impl_->stream = std::move(stream);
  impl_->options = std::move(options);
  // An empty name is replaced here, so ehlo always has a name to check.
  if (impl_->options.client_name.empty()) impl_->options.client_name = default_client_name();
}

Client::~Client() {
  // A moved-from client has no impl, hence the check. Closing here does not send QUIT.
  if (impl_ && impl_->stream) impl_->stream->close();
}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

bool Client::broken() const { return !impl_ || impl_->broken || !impl_->stream; }
const std::vector<std::string>& Client::extensions() const { return impl_->extensions; }

SmtpResult<Client> Client::connect(const std::string& host, std::uint16_t port,
                                   const Options& options) {
  // A resolver in the options replaces the default lookup.
  auto endpoints = options.resolver ? options.resolver(host, port) : resolve(host, port);
  if (net::failed(endpoints)) return network_error(Phase::connect, net::error_of(endpoints));
  auto socket = connect_first(std::get<0>(endpoints), options.tls);
  if (net::failed(socket)) return network_error(Phase::connect, net::error_of(socket));
  // The final "." goes out as a write of its own (so a failure can be placed
  // before or after it); without this it would wait for the acknowledgement
  // of the message's last segment.
  int on = 1;
  (void)::setsockopt(std::get<0>(socket).fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // TLS starts straight after the TCP connection; there is no plain-text stage before it.
  auto stream = TlsStream::start(host, std::move(std::get<0>(socket)), options.tls);
  if (net::failed(stream)) return network_error(Phase::connect, net::error_of(stream));
  // If the greeting fails, this client is dropped, and its destructor closes the stream.
  Client client(std::move(std::get<0>(stream)), options);
  auto greeting = client.read_greeting();
  if (failed(greeting)) return std::get<Error>(greeting);
  return client;
}

SmtpResult<Reply> Client::read_greeting() {
  impl_->begin_step();
  auto reply = impl_->read_reply(Phase::greeting);
  // Any code other than 220 goes through expect with class 0, so it becomes a reply error that
  // carries the server's code and text.
  if (!failed(reply) && std::get<Reply>(reply).code != 220) {
    return Impl::expect(Phase::greeting, std::move(reply), 0);  // any other code refuses
  }
  return reply;
}

SmtpResult<Reply> Client::ehlo() {
  const std::string& name = impl_->options.client_name;
  if (!is_plain_domain(name) &&
      !(name.size() > 2 && name.front() == '[' && name.back() == ']' && sendable_address(name))) {
    return make_error(Phase::ehlo, ErrorKind::bad_argument, "client name cannot be sent");
  }
  auto reply = impl_->command(Phase::ehlo, "EHLO " + name + "\r\n", 2);
  if (failed(reply)) return reply;
  const Reply& r = std::get<Reply>(reply);
  // The list is replaced rather than appended to, so a repeated EHLO leaves only the latest
  // extensions. The first reply line names the server and is skipped.
  impl_->extensions.clear();
  for (std::size_t i = 1; i < r.lines.size(); ++i) impl_->extensions.push_back(upper(r.lines[i]));
  return reply;
}

SmtpResult<Reply> Client::authenticate(const Credentials& credentials) {
  // PLAIN is chosen whenever it is offered. A NUL in either field would shift PLAIN's
  // NUL-separated fields, so it is refused before anything is sent.
  if (impl_->offers_mechanism("PLAIN")) {
    if (credentials.username.find('\0') != std::string_view::npos ||
        credentials.password.find('\0') != std::string_view::npos) {
      return make_error(Phase::auth, ErrorKind::bad_argument, "NUL in the credentials");
    }
    std::string raw;
    raw.reserve(credentials.username.size() + credentials.password.size() + 2);
    // The PLAIN message is an empty authorization identity, NUL, the user name, NUL and the
    // password, base64-encoded on one line.
    raw += '\0';
    raw += credentials.username;
    raw += '\0';
    raw += credentials.password;
    std::string line = "AUTH PLAIN " + base64_encode(raw) + "\r\n";
    // Both the raw and the encoded form hold the password, and each is wiped once it has been
    // used.
    wipe(raw);
    auto reply = impl_->command(Phase::auth, line, 2);
    wipe(line);
    return reply;
  }
  if (impl_->offers_mechanism("LOGIN")) {
    // LOGIN takes three exchanges: the first two replies must be class 3 prompts, and the reply to
    // the password must be 2xx.
    auto first = impl_->command(Phase::auth, "AUTH LOGIN\r\n", 3);
    if (failed(first)) return first;
    std::string user = base64_encode(credentials.username) + "\r\n";
    auto second = impl_->command(Phase::auth, user, 3);
    if (failed(second)) return second;
    std::string secret = base64_encode(credentials.password) + "\r\n";
    auto done = impl_->command(Phase::auth, secret, 2);
    wipe(secret);
    return done;
  }
  return make_error(Phase::auth, ErrorKind::no_auth_mechanism,
                    "the server offers neither AUTH PLAIN nor AUTH LOGIN");
}

SmtpResult<Reply> Client::send(const Envelope& envelope, std::string_view message) {
  // Everything is checked before any command goes out, so a refused envelope leaves the session
  // untouched.
  if (envelope.to.empty()) return make_error(Phase::rcpt, ErrorKind::bad_argument, "no recipient");
  if (!sendable_address(envelope.from)) {
    return make_error(Phase::mail, ErrorKind::bad_argument, "sender cannot be sent");
  }
  for (const std::string& to : envelope.to) {
    if (to.empty() || !sendable_address(to)) {
      return make_error(Phase::rcpt, ErrorKind::bad_argument, "recipient cannot be sent");
    }
  }

  std::string mail = "MAIL FROM:<" + envelope.from + ">";
  // BODY=8BITMIME is added only when the message holds a byte above 127 and EHLO announced
  // 8BITMIME; otherwise the message goes out without it.
  if (has_8bit(message) && impl_->offers("8BITMIME")) mail += " BODY=8BITMIME";
  auto from = impl_->command(Phase::mail, mail + "\r\n", 2);
  if (failed(from)) return from;

  for (const std::string& to : envelope.to) {
    auto rcpt = impl_->command(Phase::rcpt, "RCPT TO:<" + to + ">\r\n", 2);
    if (failed(rcpt)) {
      // Leave the server without a half-made transaction.
      if (!impl_->broken) (void)impl_->command(Phase::rcpt, "RSET\r\n", 2);
      // The RSET reply is ignored. The error returned is the first refused recipient's, with its
      // reply code.
      return rcpt;
    }
  }

  // The body may only follow a 3xx reply to DATA.
  auto data = impl_->command(Phase::data, "DATA\r\n", 3);
  if (failed(data)) return data;

  // Everything up to the final "." may fail without anything being delivered;
  // from the final "." on, only a reply code tells.
  std::string wire = dot_stuff(message);
  std::string_view body(wire);
  // dot_stuff always ends with the three bytes ".\r\n", so the removal cannot underflow. body is
  // empty only for an empty message.
  body.remove_suffix(3);
  if (!body.empty()) {
    impl_->deadline = Clock::time_point::max();  // bounded per write, not as a whole
    // Each write of the body gets the full step timeout instead of sharing one deadline, so the
    // total time for a large message is not capped.
    if (impl_->tls) impl_->tls->set_io_timeout(impl_->step_timeout());
    // The body bypasses write(), so the broken and stream checks are repeated here.
    auto r =
        impl_->stream && !impl_->broken
            ? impl_->stream->write_all(body)
            : NetResult<std::monostate>(NetError{NetErrorKind::closed, "connection is closed"});
    if (net::failed(r)) {
      impl_->broken = true;
      return network_error(Phase::content, net::error_of(r));
    }
  }
  // The terminator starts a new step, with a fresh deadline for its write and the final reply.
  impl_->begin_step();
  if (auto w = impl_->write(Phase::end_of_data, ".\r\n"); failed(w)) return std::get<Error>(w);
  // This phase is end_of_data, so a caller can tell a failure after the terminator from a content
  // failure during the body.
  return Impl::expect(Phase::end_of_data, impl_->read_reply(Phase::end_of_data), 2);
}

SmtpResult<Reply> Client::noop() { return impl_->command(Phase::noop, "NOOP\r\n", 2); }

// QUIT is sent only on a healthy connection, and its reply is ignored. The stream is closed and
// dropped either way, and the client stays broken afterwards.
void Client::quit() {
  if (!impl_ || !impl_->stream) return;
  if (!impl_->broken) (void)impl_->command(Phase::quit, "QUIT\r\n", 2);
  impl_->stream->close();
  impl_->stream.reset();
  impl_->tls = nullptr;
  impl_->broken = true;
}

// ---------------------------------------------------------------- whole dialogues

namespace {

// On an authentication failure the client sends QUIT before the error is returned. On an EHLO
// failure the client is just dropped, and its destructor closes the stream.
SmtpResult<Client> open_signed_in(const std::string& host, std::uint16_t port,
                                  const Credentials& credentials, const Options& options) {
  auto connected = Client::connect(host, port, options);
  if (failed(connected)) return connected;
  Client& client = std::get<Client>(connected);
  if (auto r = client.ehlo(); failed(r)) return std::get<Error>(r);
  if (auto r = client.authenticate(credentials); failed(r)) {
    if (!client.broken()) client.quit();
    return std::get<Error>(r);
  }
  return connected;
}

}  // namespace

SmtpResult<Reply> submit(const std::string& host, std::uint16_t port,
                         const Credentials& credentials, const Envelope& envelope,
                         std::string_view message, const Options& options) {
  auto opened = open_signed_in(host, port, credentials, options);
  if (failed(opened)) return std::get<Error>(opened);
  Client& client = std::get<Client>(opened);
  auto sent = client.send(envelope, message);
  // QUIT runs after send whatever the outcome, and a failing QUIT does not change what is
  // returned.
  client.quit();
  return sent;
}

SmtpResult<std::monostate> check_sign_in(const std::string& host, std::uint16_t port,
                                         const Credentials& credentials, const Options& options) {
  auto opened = open_signed_in(host, port, credentials, options);
  if (failed(opened)) return std::get<Error>(opened);
  Client& client = std::get<Client>(opened);
  // The NOOP checks that the signed-in session accepts a command. The client quits before the NOOP
  // result is examined.
  auto noop = client.noop();
  client.quit();
  if (failed(noop)) return std::get<Error>(noop);
  return std::monostate{};
}

}  // namespace velmora::net::smtp
