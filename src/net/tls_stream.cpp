/*
 * Resolves a host, connects over TCP with a deadline per address and runs an OpenSSL client
 * handshake that checks the certificate against the host name or IP, then serves buffered reads
 * and chunked writes over the secured connection. Sockets made here are non-blocking, so every
 * OpenSSL call that answers WANT_READ or WANT_WRITE waits in poll until a deadline taken from
 * TlsOptions. TlsStream keeps received bytes in buffer_ with the read position start_: fill
 * appends at the end, while read_line and read_exact consume from start_. SIGPIPE is blocked
 * around each OpenSSL call that may write. close frees the SSL object, its context and the
 * descriptor, after which reads and writes report a closed stream.
 */
#include "net/tls_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velmora::net {

namespace {

using Clock = std::chrono::steady_clock;

NetError make_error(NetErrorKind kind, std::string detail) {
  return NetError{kind, std::move(detail)};
}

// Drains the calling thread's OpenSSL error queue, joining entries with "; ". An empty result is
// meaningful to callers: a SYSCALL error with no queued entry is read as the peer closing the
// connection.
std::string openssl_errors() {
  std::string out;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// A fresh context per connection: the system trust store, TLS 1.2 or newer,
// verification always on. Made per connection so that a changed trust store is
// seen by the next connection and nothing is shared between threads.
SSL_CTX* new_client_context() {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (!c) return nullptr;
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(c) != 1) {
    SSL_CTX_free(c);
    return nullptr;
  }
  // With SSL_VERIFY_PEER and no callback, a chain that does not verify fails the handshake, and
  // start() then reads the verify result to report it as a certificate error.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // Partial writes let SSL_write report fewer bytes than asked, which write_all handles with
  // remove_prefix. The moving-buffer mode relaxes OpenSSL's check that a retried write passes the
  // same buffer address.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return c;
}

// Writing to a socket the peer has closed raises SIGPIPE, which would end the
// process. OpenSSL writes with write(2), so while we call into it the signal is
// blocked for this thread and a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Records whether SIGPIPE was already pending before blocking, so the destructor consumes only
    // a SIGPIPE raised while the guard was alive.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    // errno is kept across the destructor so that sigpending and sigtimedwait do not overwrite the
    // value the guarded OpenSSL call left behind.
    int saved = errno;
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        // A zero timeout takes the pending signal without waiting; the wait is repeated only when
        // it was interrupted.
        while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    // The old mask comes back only after the signal was consumed, so it is not delivered to the
    // thread once unblocked.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Chooses between verifying an IP address and sending SNI with a host name check. The buffer is
// sized for the larger address, an in6_addr.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

int remaining_ms(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 so that poll returns at once after the deadline; a negative timeout would make
  // poll wait without limit.
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; false on time-out.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The timeout is recomputed on each pass, so restarts after EINTR still end at the same
    // deadline.
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the error
  }
}

std::string address_text(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  char port[8] = {0};
  getnameinfo(sa, sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), host,
              sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  return std::string(host) + ":" + port;
}

// Non-blocking TCP connect with a deadline; returns the socket or -1.
int connect_with_deadline(const Endpoint& ep, std::chrono::milliseconds timeout, std::string& why) {
  // Non-blocking, so connect returns EINPROGRESS and the wait can be bounded by poll instead of
  // the kernel's own connect time-out.
  int fd = ::socket(ep.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  auto deadline = Clock::now() + timeout;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep.address), ep.length) == 0) return fd;
  if (errno != EINPROGRESS) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // Writability marks the end of the attempt whether it succeeded or not; SO_ERROR then tells the
  // two apart, with 0 meaning connected.
  if (!wait_fd(fd, POLLOUT, deadline)) {
    why = "connection timed out";
    ::close(fd);
    return -1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    why = std::strerror(err);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---------------------------------------------------------------- endpoints

std::optional<Endpoint> Endpoint::numeric(const std::string& ip, std::uint16_t port) {
  Endpoint ep;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ep.address);
  // IPv4 text is tried first, IPv6 second; anything else yields nullopt.
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ep.length = sizeof(sockaddr_in);
    return ep;
  }
  // Starts again from a zeroed Endpoint so that nothing from the failed IPv4 attempt stays in the
  // storage.
  ep = Endpoint{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ep.address);
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ep.length = sizeof(sockaddr_in6);
    return ep;
  }
  return std::nullopt;
}

std::string Endpoint::text() const {
  return address_text(reinterpret_cast<const sockaddr*>(&address));
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor it held before taking the other's; release() leaves the source at -1,
    // so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    peer_ = std::move(other.peer_);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

int Socket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

NetResult<std::vector<Endpoint>> resolve(const std::string& host, std::uint16_t port) {
  // A NUL inside the name would silently cut it short when passed as a C string, so such names are
  // refused along with empty ones.
  if (host.empty() || host.find('\0') != std::string::npos) {
    return make_error(NetErrorKind::resolve, "empty host name");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG returns only address families that are configured on this machine.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (list) freeaddrinfo(list);
    return make_error(NetErrorKind::resolve,
                      std::string("cannot resolve ") + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
  std::vector<Endpoint> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Entries that would not fit the storage or are neither IPv4 nor IPv6 are skipped, so the list
    // can come back empty; connect_first then fails with "no address".
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Endpoint ep;
    std::memcpy(&ep.address, ai->ai_addr, ai->ai_addrlen);
    ep.length = ai->ai_addrlen;
    out.push_back(ep);
  }
  return out;
}

// Tries addresses in resolver order, each with its own connect_timeout, so the total can reach
// max_addresses times that time-out: 3 addresses with max_addresses 2 and 10 s allow at most 2
// attempts, about 20 s. Only the last failure is reported, and max_addresses 0 tries nothing.
NetResult<Socket> connect_first(const std::vector<Endpoint>& endpoints, const TlsOptions& options) {
  std::string last_why = "no address";
  std::size_t tried = 0;
  for (const Endpoint& ep : endpoints) {
    if (tried >= options.max_addresses) break;
    ++tried;
    std::string why;
    int fd = connect_with_deadline(ep, options.connect_timeout, why);
    if (fd >= 0) {
      Socket socket(fd);
      socket.set_peer(ep.text());
      return socket;
    }
    last_why = ep.text() + ": " + why;
  }
  return make_error(NetErrorKind::connect, "cannot connect (" + last_why + ")");
}

// Builds and frees a context and SSL object without connecting, only to learn whether the host
// name parameters can be set. For IP literals nothing beyond creating the objects is checked.
NetResult<std::monostate> check_tls_parameters(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) {
    return make_error(NetErrorKind::setup, "no host name for TLS");
  }
  SSL_CTX* ctx = new_client_context();
  if (!ctx)
    return make_error(NetErrorKind::setup, "cannot create a TLS context: " + openssl_errors());
  SSL* ssl = SSL_new(ctx);
  bool ok = ssl != nullptr;
  if (ok && !is_ip_literal(host)) {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), host.c_str(), 0) == 1;
  }
  if (ssl) SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (!ok) return make_error(NetErrorKind::setup, "cannot set the TLS parameters for the host");
  return std::monostate{};
}

// ---------------------------------------------------------------- stream

struct TlsStream::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // Frees the SSL object, then its context, then closes the descriptor; every early return from
  // start() goes through here.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl, TlsOptions options, std::string peer)
    : impl_(std::move(impl)), options_(options), peer_address_(std::move(peer)) {}

TlsStream::~TlsStream() = default;

NetResult<std::unique_ptr<TlsStream>> TlsStream::connect(const std::string& host,
                                                         std::uint16_t port,
                                                         const TlsOptions& options) {
  // resolve, then connect_first, then start; a connect error gets "host:port: " in front of its
  // detail.
  auto endpoints = resolve(host, port);
  if (failed(endpoints)) return error_of(endpoints);
  auto socket = connect_first(std::get<0>(endpoints), options);
  if (failed(socket)) {
    NetError e = error_of(socket);
    e.detail = host + ":" + std::to_string(port) + ": " + e.detail;
    return e;
  }
  return start(host, std::move(std::get<0>(socket)), options);
}

NetResult<std::unique_ptr<TlsStream>> TlsStream::start(const std::string& host, Socket socket,
                                                       const TlsOptions& options) {
  std::string peer = socket.peer();
  auto impl = std::make_unique<Impl>();
  // The descriptor moves into Impl at once, so each early return below closes it through Impl's
  // destructor.
  impl->fd = socket.release();
  if (impl->fd < 0) return make_error(NetErrorKind::closed, "no connected socket");
  if (host.empty() || host.find('\0') != std::string::npos) {
    return make_error(NetErrorKind::setup, "no host name for TLS");
  }
  // Cleared so openssl_errors() reports only what this setup and handshake queued.
  ERR_clear_error();
  impl->ctx = new_client_context();
  if (impl->ctx) impl->ssl = SSL_new(impl->ctx);
  if (!impl->ssl || SSL_set_fd(impl->ssl, impl->fd) != 1) {
    return make_error(NetErrorKind::setup, "cannot create a TLS context: " + openssl_errors());
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(impl->ssl);
  // Partial wildcards such as "w*.example.com" in a certificate are not matched.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool params_ok;
  // For an IP literal the certificate is matched against the address and no SNI is sent; otherwise
  // SNI and the host name check use the same name.
  if (is_ip_literal(host)) {
    params_ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    params_ok = SSL_set_tlsext_host_name(impl->ssl, host.c_str()) == 1 &&
                X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
  }
  if (!params_ok)
    return make_error(NetErrorKind::setup, "cannot set the TLS parameters for the host");

  // The handshake as a whole is bounded by the read/write time-out.
  SigpipeGuard no_sigpipe;
  // One deadline for all passes of the loop, so the handshake as a whole ends within io_timeout.
  auto deadline = Clock::now() + options.io_timeout;
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(impl->ssl);
    if (r == 1) {
      return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl), options, peer));
    }
    int e = SSL_get_error(impl->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (wait_fd(impl->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) continue;
      return make_error(NetErrorKind::timeout, peer + ": TLS handshake timed out");
    }
    // Checked before the other error kinds, so a chain that failed verification is reported as a
    // certificate problem rather than a generic TLS failure.
    long verify = SSL_get_verify_result(impl->ssl);
    if (verify != X509_V_OK) {
      return make_error(NetErrorKind::certificate, peer + ": certificate not trusted for " + host +
                                                       ": " +
                                                       X509_verify_cert_error_string(verify));
    }
    std::string detail = openssl_errors();
    // A syscall error with an empty queue is the connection ending mid-handshake.
    if (e == SSL_ERROR_SYSCALL && detail.empty()) {
      return make_error(NetErrorKind::closed, peer + ": connection closed during handshake");
    }
    if (detail.empty()) detail = "handshake failed";
    return make_error(NetErrorKind::tls, peer + ": " + detail);
  }
}

NetResult<std::monostate> TlsStream::fill() {
  if (!impl_ || !impl_->ssl) return make_error(NetErrorKind::closed, "stream is closed");
  // Drop what was consumed once it is at least half the buffer, so a long
  // answer read line by line does not keep every earlier line.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  SigpipeGuard no_sigpipe;  // a read may have to write (TLS 1.3 key updates)
  auto deadline = Clock::now() + options_.io_timeout;
  const std::size_t chunk = options_.buffer_size > 0 ? options_.buffer_size : 8192;
  const std::size_t old_size = buffer_.size();
  // Grows by one chunk to read into, then shrinks to the bytes actually read; on failure the old
  // size is restored so buffer_ holds only received data.
  buffer_.resize(old_size + chunk);
  for (;;) {
    ERR_clear_error();
    int r = SSL_read(impl_->ssl, buffer_.data() + old_size, static_cast<int>(chunk));
    if (r > 0) {
      buffer_.resize(old_size + static_cast<std::size_t>(r));
      return std::monostate{};
    }
    int e = SSL_get_error(impl_->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (wait_fd(impl_->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) continue;
      buffer_.resize(old_size);
      return make_error(NetErrorKind::timeout, "read timed out");
    }
    buffer_.resize(old_size);
    if (e == SSL_ERROR_ZERO_RETURN)
      return make_error(NetErrorKind::closed, "connection closed by peer");
    // End of stream without close_notify counts as a peer close, like a clean TLS close.
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return make_error(NetErrorKind::closed, "connection closed by peer");
    }
    return make_error(NetErrorKind::io, "read failed: " + openssl_errors());
  }
}

NetResult<std::string> TlsStream::read_line(std::size_t max_length) {
  // Counted from start_, so it stays valid when fill() erases the consumed prefix and moves start_
  // to 0.
  std::size_t scanned = 0;  // bytes after start_ already searched
  for (;;) {
    auto nl = buffer_.find('\n', start_ + scanned);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      // A CR is dropped only right before the LF; a bare LF also ends a line.
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      if (end - start_ > max_length) return make_error(NetErrorKind::too_long, "line too long");
      std::string line = buffer_.substr(start_, end - start_);
      start_ = nl + 1;
      return line;
    }
    // max_length counts the text without line end; the extra byte allows a trailing CR still
    // waiting for its LF. With 512, 513 unread bytes without LF read on, 514 fail.
    if (buffer_.size() - start_ > max_length + 1) {
      return make_error(NetErrorKind::too_long, "line too long");
    }
    scanned = buffer_.size() - start_;
    auto r = fill();  // may move the unread bytes to the front
    if (failed(r)) return error_of(r);
  }
}

NetResult<std::string> TlsStream::read_exact(std::size_t count) {
  // Each fill() has its own io_timeout, so a large count can take longer than one time-out
  // overall. A count of 0 returns an empty string without reading.
  while (buffer_.size() - start_ < count) {
    auto r = fill();
    if (failed(r)) return error_of(r);
  }
  std::string out = buffer_.substr(start_, count);
  start_ += count;
  return out;
}

NetResult<std::monostate> TlsStream::write_all(std::string_view data) {
  if (!impl_ || !impl_->ssl) return make_error(NetErrorKind::closed, "stream is closed");
  const std::size_t chunk = options_.buffer_size > 0 ? options_.buffer_size : 8192;
  SigpipeGuard no_sigpipe;
  while (!data.empty()) {
    // The deadline is renewed for each chunk, so each write is bounded rather than the whole of
    // data.
    auto deadline = Clock::now() + options_.io_timeout;
    ERR_clear_error();
    int r = SSL_write(impl_->ssl, data.data(), static_cast<int>(std::min(data.size(), chunk)));
    if (r > 0) {
      data.remove_prefix(static_cast<std::size_t>(r));
      continue;
    }
    // Waits and retries the same chunk until SSL_write takes some bytes; the break returns to the
    // outer loop, which starts a fresh deadline for the rest.
    for (;;) {
      int e = SSL_get_error(impl_->ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!wait_fd(impl_->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
          return make_error(NetErrorKind::timeout, "write timed out");
        }
        ERR_clear_error();
        r = SSL_write(impl_->ssl, data.data(), static_cast<int>(std::min(data.size(), chunk)));
        if (r > 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
          break;
        }
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN)
        return make_error(NetErrorKind::closed, "connection closed by peer");
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return make_error(NetErrorKind::closed, "connection closed by peer");
      }
      return make_error(NetErrorKind::io, "write failed: " + openssl_errors());
    }
  }
  return std::monostate{};
}

void TlsStream::close() {
  if (!impl_) return;
  if (impl_->ssl) {
    SigpipeGuard no_sigpipe;
    // Sends close_notify without waiting for the peer's reply; the reset then frees everything,
    // and a second close() returns at once.
    SSL_shutdown(impl_->ssl);  // best effort, non-blocking
  }
  impl_.reset();
}

std::string TlsStream::protocol_version() const {
  if (!impl_ || !impl_->ssl) return {};
  // OpenSSL's name for the negotiated version, such as "TLSv1.3"; empty once the stream is closed.
  return SSL_get_version(impl_->ssl);
}

}  // namespace velmora::net
