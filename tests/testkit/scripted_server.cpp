/*
 * Runs a loopback TCP server that hands each connection to a script, one thread per connection,
 * through a Peer. The constructor sets up the optional TLS context and the listener. It then
 * starts an acceptor thread that polls, accepts, records each descriptor under the mutex and
 * starts a worker running serve(). The destructor stops the acceptor before it wakes, joins and
 * closes the workers' sockets. imap_script and Transcript build scripts: the first answers IMAP
 * commands and logs them, the second checks the client's lines against a fixed dialogue and stores
 * the differences in shared state that differences() waits on. connect_plain gives tests a plain
 * client stream to match.
 */
#include "testkit/scripted_server.hpp"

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

constexpr int kIdleSeconds = 10;

// Gives every accepted socket and every client socket a 10 s receive and send timeout, so a
// blocked read or write returns with an error instead of hanging the test run; the 10 s limits
// promised in the header come from here.
void set_timeouts(int fd) {
  timeval tv{kIdleSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// ---------------------------------------------------------------- peer

bool Peer::fill() {
  char chunk[8192];
  int n;
  if (ssl_) {
    n = SSL_read(ssl_, chunk, sizeof chunk);
  } else {
    n = static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
  }
  // Zero, a timeout and an error all end the read the same way, so callers cannot tell a closed
  // client from a silent one.
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> Peer::read_line() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      // Only a CR right before the LF is dropped, so "A1 NOOP\r\n" yields "A1 NOOP"; bytes after
      // the LF stay buffered for the next call.
      std::size_t end = nl > 0 && buffer_[nl - 1] == '\r' ? nl - 1 : nl;
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<std::string> Peer::read_exact(std::size_t count) {
  while (buffer_.size() < count) {
    if (!fill()) return std::nullopt;
  }
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

bool Peer::write(std::string_view data) {
  while (!data.empty()) {
    int n;
    if (ssl_) {
      n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    } else {
      n = static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
    }
    // A short write only advances the view, and zero or a negative return gives up; MSG_NOSIGNAL
    // keeps a vanished client from raising SIGPIPE on the plain path.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Throws away whatever the client still sends until fill fails, which happens on close, on error
// or after the 10 s timeout.
void Peer::wait_closed() {
  while (fill()) buffer_.clear();
}

// ---------------------------------------------------------------- server

ScriptedServer::ScriptedServer(ServerTls tls, Script script, const std::string& cert,
                               const std::string& key, const std::string& address)
    : script_(std::move(script)) {
  // A script that writes to a client which already left must not end the test run.
  signal(SIGPIPE, SIG_IGN);
  if (tls != ServerTls::none) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The old-protocol mode lowers the security level to 0 so the library still negotiates TLS 1.0
    // and 1.1 ciphers, then caps the version at 1.1.
    if (tls == ServerTls::tls11_only) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, TLS1_1_VERSION);
    } else {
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
  // Port 0 lets the kernel pick a free port, and getsockname below reads that port back into
  // port_.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("scripted server: cannot listen on " + address);
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms poll timeout bounds how long the loop takes to notice stopping_ once the
      // destructor sets it.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      set_timeouts(fd);
      // fds_ and workers_ are filled under the lock so the destructor's shutdown pass sees every
      // socket; a socket accepted here stays open until the destructor closes it.
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

void ScriptedServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A failed handshake is only counted before the worker returns; its socket stays in fds_ until
    // the destructor closes it.
    if (SSL_accept(ssl) != 1) {
      ++handshakes_failed_;
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
  }
  Peer peer(fd, ssl);
  script_(peer);
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  // The acceptor is joined first so that workers_ and fds_ stop growing before they are walked
  // below.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // wakes scripts blocked in reads
  }
  for (auto& t : workers_) t.join();
  // Closing only after every worker has joined keeps a descriptor number from being reused while a
  // script still uses it.
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// ---------------------------------------------------------------- IMAP dialogue

ScriptedServer::Script imap_script(ImapDialogue dialogue) {
  return [dialogue](Peer& peer) {
    if (!peer.write(dialogue.greeting + "\r\n")) return;
    for (;;) {
      auto line = peer.read_line();
      if (!line) return;
      std::string command = *line;
      // A synchronising literal: "{n}" ends the line; go ahead, read it, go on.
      while (!command.empty() && command.back() == '}') {
        auto open = command.rfind('{');
        std::size_t size = 0;
        std::from_chars(command.data() + open + 1, command.data() + command.size() - 1, size);
        if (!peer.write("+ go ahead\r\n")) return;
        auto data = peer.read_exact(size);
        auto rest = peer.read_line();
        if (!data || !rest) return;
        command += "\r\n" + *data + *rest;
      }
      // "A1 LOGOUT" splits into tag "A1" and body "LOGOUT"; a line without a space becomes the tag
      // with an empty body. The log stores only the body.
      auto space = command.find(' ');
      std::string tag = command.substr(0, space);
      std::string body = space == std::string::npos ? "" : command.substr(space + 1);
      dialogue.received->add(body);
      if (body == "LOGOUT") {
        peer.write("* BYE logging out\r\n" + tag + " OK LOGOUT completed\r\n");
        return;
      }
      // Without an answer function, every command gets a tagged OK.
      std::string reply = dialogue.answer ? dialogue.answer(tag, body) : tag + " OK done\r\n";
      if (!peer.write(reply)) return;
    }
  };
}

// ---------------------------------------------------------------- transcript

struct Transcript::State {
  std::string greeting;
  std::vector<TranscriptStep> steps;
  mutable std::mutex mutex;
  mutable std::condition_variable ended_cv;
  bool started = false;
  bool ended = false;
  std::vector<std::string> differences;
};

Transcript::Transcript(std::string greeting, std::vector<TranscriptStep> steps)
    : state_(std::make_shared<State>()) {
  state_->greeting = std::move(greeting);
  state_->steps = std::move(steps);
}

ScriptedServer::Script Transcript::script() {
  // The lambda holds its own reference to the state, so it can run on a worker after the
  // Transcript object is gone, and differences() still reads what it stores.
  return [state = state_](Peer& peer) {
    std::vector<std::string> found;
    {
      std::lock_guard lock(state->mutex);
      // started lets differences() tell "no client connected" apart from "the dialogue did not
      // end" when its wait times out.
      state->started = true;
    }
    std::size_t step = 0;
    if (peer.write(state->greeting + "\r\n")) {
      for (; step < state->steps.size(); ++step) {
        const TranscriptStep& expected = state->steps[step];
        auto line = peer.read_line();
        if (!line) break;
        if (*line != expected.client) {
          found.push_back("client line " + std::to_string(step + 1) + ": expected \"" +
                          expected.client + "\", sent \"" + *line + "\"");
          break;
        }
        if (!peer.write(expected.server)) break;
      }
      // Once the last step is done, any further line counts as a difference; an empty read_line
      // result means the client closed or stayed silent for 10 s.
      if (step == state->steps.size()) {
        if (auto extra = peer.read_line())
          found.push_back("unexpected client line \"" + *extra + "\"");
      }
    }
    // When the loop stopped early without a mismatch, the step it stopped at is reported as never
    // sent.
    if (step < state->steps.size() && found.empty()) {
      found.push_back("the client never sent \"" + state->steps[step].client + "\"");
    }
    std::lock_guard lock(state->mutex);
    state->differences = std::move(found);
    state->ended = true;
    state->ended_cv.notify_all();
  };
}

std::vector<std::string> Transcript::differences() const {
  std::unique_lock lock(state_->mutex);
  // Waits as long as the socket timeouts allow. The predicate covers spurious wake-ups and a
  // dialogue that ended before the wait began.
  if (!state_->ended_cv.wait_for(lock, std::chrono::seconds(kIdleSeconds),
                                 [this] { return state_->ended; })) {
    return {state_->started ? "the dialogue did not end" : "no client connected"};
  }
  return state_->differences;
}

// ---------------------------------------------------------------- plain client

namespace {

// The client side of a plain connection. It buffers like Peer but reports why a read failed
// through net::NetError.
class PlainStream : public net::Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  ~PlainStream() override { close(); }

  net::NetResult<std::string> read_line(std::size_t max_length) override {
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::size_t end = nl > 0 && buffer_[nl - 1] == '\r' ? nl - 1 : nl;
        // The limit applies to the line without its CRLF. A buffer longer than the limit with no
        // LF yet fails at once instead of reading further.
        if (end > max_length) return net::NetError{net::NetErrorKind::too_long, "line"};
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (buffer_.size() > max_length) return net::NetError{net::NetErrorKind::too_long, "line"};
      if (auto f = fill(); net::failed(f)) return net::error_of(f);
    }
  }

  net::NetResult<std::string> read_exact(std::size_t count) override {
    while (buffer_.size() < count) {
      if (auto f = fill(); net::failed(f)) return net::error_of(f);
    }
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
  }

  net::NetResult<std::monostate> write_all(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = fd_ < 0 ? -1 : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return net::NetError{net::NetErrorKind::io, "send"};
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::monostate{};
  }

  // Setting fd_ to -1 makes a second close harmless, and later reads or writes fail instead of
  // touching a reused descriptor.
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  net::NetResult<std::monostate> fill() {
    char chunk[8192];
    ssize_t n = fd_ < 0 ? -1 : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return net::NetError{net::NetErrorKind::closed, "closed"};
    // Every recv error, including the 10 s receive timeout, is reported as timeout; a 0 return
    // means the server closed.
    if (n < 0) return net::NetError{net::NetErrorKind::timeout, "recv"};
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return std::monostate{};
  }

  int fd_;
  std::string buffer_;
};

}  // namespace

std::unique_ptr<net::Stream> connect_plain(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  addr.sin_port = htons(port);
  // If socket creation or connect fails, this throws an error naming the port.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("scripted server: cannot connect to port " + std::to_string(port));
  }
  set_timeouts(fd);
  return std::make_unique<PlainStream>(fd);
}

}  // namespace velmora::testing
