#pragma once
// The SMTP client of the protocol layer: submission over implicit TLS only
// (encrypted from the first byte; STARTTLS is never sent), EHLO, AUTH PLAIN or
// LOGIN, MAIL, RCPT, DATA with dot-stuffing, NOOP and QUIT.
//
// Every failure names the phase it happened in, so a caller can tell a message
// that certainly did not go out (anything before the final "." of DATA was
// written, or a refusal code in answer to it) from one that may have been
// delivered (the final "." went out and no reply could be read).
//
// Each step (one command and its reply, or the greeting) is bounded by
// Options::tls.io_timeout as a whole; writing the message content is bounded
// per write. Nothing here knows about accounts or user texts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/tls_stream.hpp"

namespace velmora::net::smtp {

enum class Phase {
  connect,   // resolving, TCP connect, TLS handshake
  greeting,  // the server's 220
  ehlo,
  auth,
  mail,         // MAIL FROM
  rcpt,         // RCPT TO (any recipient)
  data,         // the DATA command and its 354
  content,      // writing the message, before its final "."
  end_of_data,  // the final "." is being written or was written; its reply
  noop,
  quit,
};

std::string_view phase_name(Phase phase);

enum class ErrorKind {
  network,            // see `network`: connection, TLS, time-out, closed, ...
  reply,              // the server answered with an unexpected code (see `code`)
  malformed_reply,    // the reply could not be read as SMTP
  no_auth_mechanism,  // the server offers neither PLAIN nor LOGIN
  bad_argument,       // an address or name that cannot be sent (CR, LF, <, >, ...)
};

struct Error {
  Phase phase = Phase::connect;
  ErrorKind kind = ErrorKind::network;
  NetErrorKind network = NetErrorKind::io;  // for ErrorKind::network
  int code = 0;                             // the reply code for ErrorKind::reply
  std::string detail;                       // English, for diagnostics; never a secret

  // The server refused with a transient or permanent reply code (4xx, 5xx).
  bool refused() const { return kind == ErrorKind::reply && code >= 400 && code < 600; }
  // The message may have been delivered: the final "." went out (or may have)
  // and no refusal code came back. Every other error means nothing was handed
  // over for delivery.
  bool uncertain() const { return phase == Phase::end_of_data && !refused(); }
};

template <class T>
using SmtpResult = std::variant<T, Error>;

// net::failed() tells an SmtpResult's error apart as well.
template <class T>
const Error& error_of(const SmtpResult<T>& result) {
  return std::get<Error>(result);
}

// A reply: its code and its lines' texts (after the code and the separator).
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
};

using Resolver =
    std::function<NetResult<std::vector<Endpoint>>(const std::string& host, std::uint16_t port)>;

struct Options {
  // connect_timeout per address; io_timeout bounds each step (25 s by default).
  TlsOptions tls;
  // The name sent with EHLO; empty means this computer's host name when it is
  // a plain domain name, else "localhost".
  std::string client_name;
  Resolver resolver;  // empty: the system resolver
};

struct Credentials {
  std::string_view username;
  std::string_view password;
};

struct Envelope {
  std::string from;             // reverse path, without angle brackets
  std::vector<std::string> to;  // forward paths, at least one
};

// One SMTP connection. Commands run one after another; after a network error
// the connection is broken and refuses further commands.
class Client {
 public:
  // Resolves, connects (at most tls.max_addresses addresses), runs the TLS
  // handshake and reads the 220 greeting.
  static SmtpResult<Client> connect(const std::string& host, std::uint16_t port,
                                    const Options& options = {});
  // Over a stream that is already connected and secured; reads nothing yet.
  explicit Client(std::unique_ptr<Stream> stream, Options options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  SmtpResult<Reply> read_greeting();
  // EHLO; the extension keywords of the reply (upper case, first word of each
  // line after the first) are kept for authenticate().
  SmtpResult<Reply> ehlo();
  // AUTH PLAIN when offered, else AUTH LOGIN. The encoded secret is wiped
  // from memory after it was written.
  SmtpResult<Reply> authenticate(const Credentials& credentials);
  // MAIL FROM, RCPT TO for each recipient (the first refusal ends the
  // transaction with RSET), DATA, the message with dot-stuffing and CRLF line
  // ends, the final "." and its reply.
  SmtpResult<Reply> send(const Envelope& envelope, std::string_view message);
  SmtpResult<Reply> noop();
  // QUIT; its reply and any failure are ignored. The connection is closed.
  void quit();

  bool broken() const;
  const std::vector<std::string>& extensions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole submission on a new connection: connect, greeting, EHLO, AUTH,
// the message, QUIT. The reply to the final "." on success.
SmtpResult<Reply> submit(const std::string& host, std::uint16_t port,
                         const Credentials& credentials, const Envelope& envelope,
                         std::string_view message, const Options& options = {});

// The sign-in test: connect, greeting, EHLO, AUTH, NOOP, QUIT. A NOOP that is
// not answered with 2xx is an Error in Phase::noop.
SmtpResult<std::monostate> check_sign_in(const std::string& host, std::uint16_t port,
                                         const Credentials& credentials,
                                         const Options& options = {});

// The message as it goes over the wire after DATA: line ends made CRLF, a
// leading "." of every line doubled, and the final CRLF "." CRLF appended.
std::string dot_stuff(std::string_view message);

}  // namespace velmora::net::smtp
