/*
 * Runs a local TCP server, with or without TLS, that hands each accepted connection to a
 * caller-supplied script on its own thread, so tests can play the server side of a protocol
 * exchange. The constructor binds a kernel-chosen port, records it, and starts an acceptor thread
 * that polls the listening socket and spawns one worker per client. Each worker does the TLS
 * handshake when a context exists, wraps the socket in a Peer and runs the script. Peer buffers
 * incoming bytes so line reads and fixed-size reads can be mixed. The destructor stops the
 * acceptor, shuts client sockets down to unblock scripts, joins the workers and only then closes
 * descriptors.
 */
#include "mail_engine/scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

#include <openssl/err.h>

namespace velmora::testing {

namespace {

// Receive and send timeout on each client socket: a read or write that waits this long returns -1,
// which Peer treats as the connection ending, so a silent client cannot hang a script for ever.
constexpr int kIdleSeconds = 10;

void set_timeouts(int fd) {
  timeval tv{kIdleSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// ---------------------------------------------------------------- peer

bool Peer::fill() {
  // Reads at most one chunk from TLS or the raw socket and appends it to buffer_. End of stream,
  // error and timeout all return false and leave buffer_ as it was.
  char chunk[8192];
  int n;
  if (ssl_) {
    n = SSL_read(ssl_, chunk, sizeof chunk);
  } else {
    n = static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
  }
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Returns the next line without its terminator, accepting CRLF or a bare LF: a buffer holding "a1
// NOOP\r\nx" yields "a1 NOOP" and keeps "x". If the stream ends before any newline it returns
// nullopt, and the partial line stays buffered.
std::optional<std::string> Peer::read_line() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      // The CR is dropped only when it sits right before the LF. A CR anywhere else in the line is
      // kept.
      std::size_t end = nl > 0 && buffer_[nl - 1] == '\r' ? nl - 1 : nl;
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

// Blocks until count bytes are buffered, returns exactly those and leaves any extra bytes for the
// next read. This is how a literal whose size was announced on the previous line gets read.
std::optional<std::string> Peer::read_exact(std::size_t count) {
  while (buffer_.size() < count) {
    if (!fill()) return std::nullopt;
  }
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

// Loops because send and SSL_write may accept only part of the data. It returns false on the first
// failure, and by then some prefix may already have been sent.
bool Peer::write(std::string_view data) {
  while (!data.empty()) {
    int n;
    if (ssl_) {
      n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    } else {
      // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE on the plain path. The TLS path
      // relies on the SIGPIPE handler set in the constructor.
      n = static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Discards input until the client closes or the idle timeout passes, which lets a script hold the
// connection open until the other side is done.
void Peer::wait_closed() {
  while (fill()) buffer_.clear();
}

// ---------------------------------------------------------------- server

ScriptedServer::ScriptedServer(ServerTls tls, Script script, const std::string& cert,
                               const std::string& key, const std::string& address)
    : script_(std::move(script)) {
  // A script that writes to a client which already left must not end the test run.
  signal(SIGPIPE, SIG_IGN);
  // With ServerTls::none, ctx_ stays null and serve skips the handshake.
  if (tls != ServerTls::none) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // tls11_only drops the security level to 0, so old protocols and their ciphers are allowed. It
    // also caps the accepted versions at TLS 1.0 through 1.1.
    if (tls == ServerTls::tls11_only) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, TLS1_1_VERSION);
    } else {
      // Every other TLS mode accepts TLS 1.2 and newer.
      SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    }
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("scripted server: cannot load " + cert + " / " + key);
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  // Port 0 lets the kernel pick a free port. getsockname reads back the one it chose, and that
  // becomes port_.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("scripted server: cannot listen on " + address);
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  // The 50 ms poll timeout makes the loop recheck stopping_ at least that often, so the
  // destructor's join waits about that long at most.
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // accepted_ counts a connection before its handshake, so it also includes clients whose TLS
      // handshake fails later.
      ++accepted_;
      set_timeouts(fd);
      // The fd is recorded before its worker starts. That way the destructor's shutdown pass
      // reaches every client that has a worker.
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// Runs on the client's worker thread. A failed handshake is counted, and the OpenSSL error queue
// is cleared so the error cannot surface in a later call on this thread. The socket itself stays
// open until the destructor closes it.
void ScriptedServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ++handshakes_failed_;
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
  }
  Peer peer(fd, ssl);
  // The script owns the whole conversation. After it returns, TLS is shut down and the socket is
  // shut in both directions, but close waits for the destructor.
  script_(peer);
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
}

// Order matters. Joining the acceptor first means no new fds or workers can appear. Shutting the
// sockets down makes blocked script reads return, so the joins cannot hang. Closing only after the
// joins keeps a descriptor number from being reused under a running script.
ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // wakes scripts blocked in reads
  }
  for (auto& t : workers_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// ---------------------------------------------------------------- IMAP dialogue

ScriptedServer::Script imap_script(ImapDialogue dialogue) {
  // Copies the dialogue into the script. On each connection the script sends the greeting, then
  // reads tagged commands and records the text after the tag in dialogue.received. It answers with
  // dialogue.answer, which must supply the full reply including CRLF, or with "<tag> OK done".
  // LOGOUT gets BYE plus OK and ends the connection.
  return [dialogue](Peer& peer) {
    if (!peer.write(dialogue.greeting + "\r\n")) return;
    for (;;) {
      auto line = peer.read_line();
      if (!line) return;
      std::string command = *line;
      // A synchronising literal: "{n}" ends the line; go ahead, read it, go on.
      while (!command.empty() && command.back() == '}') {
        // For example, "a1 APPEND INBOX {5}" followed by the bytes "hello" and an empty rest line
        // becomes "a1 APPEND INBOX {5}\r\nhello". If the rest line ends in another size, the loop
        // reads that literal too.
        auto open = command.rfind('{');
        std::size_t size = 0;
        // If the braces hold no digits, from_chars leaves size at 0, and the literal is read as
        // empty.
        std::from_chars(command.data() + open + 1, command.data() + command.size() - 1, size);
        if (!peer.write("+ go ahead\r\n")) return;
        auto data = peer.read_exact(size);
        auto rest = peer.read_line();
        if (!data || !rest) return;
        command += "\r\n" + *data + *rest;
      }
      // With no space, the whole line is the tag and the body is empty.
      auto space = command.find(' ');
      std::string tag = command.substr(0, space);
      std::string body = space == std::string::npos ? "" : command.substr(space + 1);
      dialogue.received->add(body);
      if (body == "LOGOUT") {
        peer.write("* BYE logging out\r\n" + tag + " OK LOGOUT completed\r\n");
        return;
      }
      std::string reply = dialogue.answer ? dialogue.answer(tag, body) : tag + " OK done\r\n";
      if (!peer.write(reply)) return;
    }
  };
}

}  // namespace velmora::testing
