#pragma once
// A TLS client stream with deadlines and size caps.
//
// Connection, in three steps that callers may also run one by one:
// 1. resolve(): the system resolver turns a host name and port into addresses;
// 2. connect_first(): at most `max_addresses` of them are tried in order, each
//    with `connect_timeout`; the first that accepts wins and the rest are left;
// 3. TlsStream::start(): the TLS handshake on that socket, bounded by
//    `io_timeout`. TLS 1.2 is the lowest version accepted, the peer certificate
//    is always verified against the system trust store and must carry the host
//    name (SNI is sent for names, never for IP literals). Every connection makes
//    its own TLS context. There is no switch to turn any of this off.
// TlsStream::connect() runs all three.
//
// Reading: a buffered reader that hands out CRLF-terminated lines and exact byte
// counts; every read and write has its own deadline, and a line longer than the
// caller's cap is an error, so a peer can never make us read without bound.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::net {

enum class NetErrorKind {
  resolve,      // the name did not resolve
  connect,      // no address accepted the connection in time (or none to try)
  setup,        // the TLS context could not be made
  tls,          // handshake failed (protocol version, alert, ...)
  certificate,  // the certificate chain or host name did not verify
  timeout,      // a read or write passed its deadline
  closed,       // the peer closed the connection
  too_long,     // a line, literal or answer above the caller's cap
  protocol,     // the peer sent something the protocol does not allow
  refused,      // an argument cannot be sent (e.g. CR, LF or NUL in a name)
  rejected,     // the server answered a command with NO or BAD
  io,           // any other socket failure
};

struct NetError {
  NetErrorKind kind;
  std::string detail;  // English, for diagnostics; never contains secrets
};

template <class T>
using NetResult = std::variant<T, NetError>;

inline bool failed(const auto& result) { return result.index() == 1; }
inline const NetError& error_of(const auto& result) { return std::get<NetError>(result); }

struct TlsOptions {
  std::chrono::milliseconds connect_timeout{5000};  // per address, TCP connect
  std::chrono::milliseconds io_timeout{25000};      // per read or write call, and the handshake
  std::size_t max_addresses = 4;
  std::size_t buffer_size = 8192;  // read chunk and write chunk
};

// One resolved address.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;

  // A numeric IPv4 or IPv6 address and a port; nullopt when `ip` is not one.
  static std::optional<Endpoint> numeric(const std::string& ip, std::uint16_t port);
  std::string text() const;  // "127.0.0.1:993" / "::1:993"
};

// A connected TCP socket (non-blocking); closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()), peer_(std::move(other.peer_)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  int release();
  const std::string& peer() const { return peer_; }
  void set_peer(std::string peer) { peer_ = std::move(peer); }

 private:
  int fd_ = -1;
  std::string peer_;
};

// The system resolver. An empty list is a success (the caller decides).
NetResult<std::vector<Endpoint>> resolve(const std::string& host, std::uint16_t port);

// Tries the first `options.max_addresses` endpoints in order, each with
// `options.connect_timeout`; single failures are not reported.
NetResult<Socket> connect_first(const std::vector<Endpoint>& endpoints, const TlsOptions& options);

// Checks that a TLS client context for `host` can be made (no network).
NetResult<std::monostate> check_tls_parameters(const std::string& host);

// Something lines and exact byte counts can be read from and bytes written to.
class Stream {
 public:
  virtual ~Stream() = default;
  // A line without its CRLF (a bare LF also ends a line). Fails with too_long
  // once more than `max_length` bytes arrive without a line end.
  virtual NetResult<std::string> read_line(std::size_t max_length) = 0;
  // Exactly `count` bytes.
  virtual NetResult<std::string> read_exact(std::size_t count) = 0;
  virtual NetResult<std::monostate> write_all(std::string_view data) = 0;
  virtual void close() = 0;
};

class TlsStream : public Stream {
 public:
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // resolve + connect_first + start.
  static NetResult<std::unique_ptr<TlsStream>> connect(const std::string& host, std::uint16_t port,
                                                       const TlsOptions& options = {});
  // The handshake on a connected socket. On failure the socket is closed.
  // Errors: setup (no context), certificate, tls, timeout, closed, io.
  static NetResult<std::unique_ptr<TlsStream>> start(const std::string& host, Socket socket,
                                                     const TlsOptions& options = {});

  NetResult<std::string> read_line(std::size_t max_length) override;
  NetResult<std::string> read_exact(std::size_t count) override;
  NetResult<std::monostate> write_all(std::string_view data) override;

  // Sends the TLS close alert (best effort) and closes the socket.
  void close() override;

  const std::string& peer_address() const { return peer_address_; }
  std::string protocol_version() const;
  void set_io_timeout(std::chrono::milliseconds t) { options_.io_timeout = t; }
  const TlsOptions& options() const { return options_; }

 private:
  struct Impl;
  TlsStream(std::unique_ptr<Impl> impl, TlsOptions options, std::string peer);
  NetResult<std::monostate> fill();

  std::unique_ptr<Impl> impl_;
  TlsOptions options_;
  std::string peer_address_;
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace velmora::net
