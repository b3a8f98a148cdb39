#pragma once
// A small server on loopback that follows a script, for the server behaviour
// a real IMAP server cannot be made to show: silence, a BYE greeting, an old
// TLS version, endless answers, a mailbox layout without special-use
// attributes, or an exact transcript of client and server lines. With TLS it
// presents the test kit's server certificate, so clients verify it exactly as
// they verify the kit's Dovecot; without TLS it needs no kit at all.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "net/tls_stream.hpp"

namespace velmora::testing {

enum class ServerTls {
  none,        // plain TCP: the script sees the raw connection
  modern,      // TLS 1.2 and 1.3
  tls11_only,  // TLS 1.0/1.1 at most
};

// One accepted connection, after the TLS handshake when there is one.
class Peer {
 public:
  Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // A line without its CRLF; nullopt when the client closed or 10 s passed.
  std::optional<std::string> read_line();
  std::optional<std::string> read_exact(std::size_t count);
  bool write(std::string_view data);
  // Returns when the client has closed the connection (or after 10 s).
  void wait_closed();

 private:
  bool fill();
  int fd_;
  SSL* ssl_;
  std::string buffer_;
};

class ScriptedServer {
 public:
  using Script = std::function<void(Peer&)>;
  // `cert` and `key`: PEM files; unused with ServerTls::none.
  ScriptedServer(ServerTls tls, Script script, const std::string& cert = {},
                 const std::string& key = {}, const std::string& address = "127.0.0.1");
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  int handshakes_failed() const { return handshakes_failed_.load(); }
  // The server notices a failed handshake on its own thread, possibly after the
  // client has already given up: wait (up to `limit`) until it has counted `n`.
  bool wait_handshakes_failed(int n,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (handshakes_failed_.load() < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  void serve(int fd);

  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_failed_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// An IMAP dialogue: sends `greeting`, then reads command after command
// (answering "+ go" to every literal the client announces and reading it),
// records each whole command and writes what `answer(tag, command)` returns.
// LOGOUT is answered with BYE and OK and ends the dialogue.
class CommandLog {
 public:
  void add(std::string command) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
};

struct ImapDialogue {
  std::string greeting = "* OK scripted server ready";
  std::function<std::string(const std::string& tag, const std::string& command)> answer;
  std::shared_ptr<CommandLog> received = std::make_shared<CommandLog>();
};
ScriptedServer::Script imap_script(ImapDialogue dialogue);

// A transcript: after the greeting, each line the client must send (without
// CRLF; a literal's data is compared as the lines it is sent in) and the
// server's answer to it, sent as written (CRLFs included). The first line that
// differs from the transcript ends the dialogue; so does the end of the
// transcript, after which the client must only close.
struct TranscriptStep {
  std::string client;
  std::string server;
};

class Transcript {
 public:
  Transcript(std::string greeting, std::vector<TranscriptStep> steps);
  ScriptedServer::Script script();
  // Waits (up to 10 s) until the dialogue is over: every difference from the
  // transcript, including steps the client never reached; empty when the
  // client sent exactly the lines written.
  std::vector<std::string> differences() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A plain TCP connection to a scripted server on 127.0.0.1, as the Stream the
// protocol clients read from (10 s per read or write).
std::unique_ptr<net::Stream> connect_plain(std::uint16_t port);

}  // namespace velmora::testing
