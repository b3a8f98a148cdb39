#pragma once
// Large command answers taken by the page from the local origin instead of
// through the script-message reply: the page asks the bridge for a one-time
// token, then fetches the answer's JSON text, which arrives in pieces as the
// command writes it (no escape pass, no one giant string). The rules here hold
// no GTK call, so their tests need no display. Private to the shell.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::shell::gtk {

// The path under the local origin where an answer is fetched: the prefix and
// the token.
inline constexpr std::string_view kAnswerPathPrefix = "/__velmora/answer/";

// One command call waiting for its page to fetch the answer.
struct OfferedAnswer {
  std::string label;  // the window that asked
  std::string page;   // the page's address when it asked
  std::string command;
  nlohmann::json args;
  std::chrono::steady_clock::time_point offered;
};

// The tokens handed to pages. Each is random, single use and valid for a
// short time, for the window and page that asked only. Main thread only.
class AnswerTokens {
 public:
  static constexpr std::chrono::seconds kLifetime{15};

  // A new token for the call; expired offers are dropped on the way.
  std::string offer(OfferedAnswer call);

  // The call of `token` when it is known, not expired and asked for by the
  // same window still showing the same page. The token is used up by any
  // attempt, successful or not.
  std::optional<OfferedAnswer> take(std::string_view token, std::string_view label,
                                    std::string_view page,
                                    std::chrono::steady_clock::time_point now);

  std::size_t size() const { return offers_.size(); }

 private:
  std::map<std::string, OfferedAnswer, std::less<>> offers_;
};

// Whether a request for an answer comes from the local origin: a request
// naming another origin (a frame of received mail is an opaque "null") is
// refused; a same-origin fetch may carry no Origin header at all.
bool answer_request_origin_allowed(const char* origin_header, std::string_view own_origin);

// The pieces of one answer between the thread that writes them and the main
// thread that hands them to WebKit. The writer waits while more than `limit`
// bytes are waiting to be read, so a slow page does not make the shell hold
// the whole text.
class PieceQueue {
 public:
  explicit PieceQueue(std::size_t limit = 4 * 1024 * 1024) : limit_(limit) {}

  // Writer side. False once the reader has gone (the writer should stop).
  bool push(std::string&& piece);
  void finish();  // the text is complete
  void fail();    // the text will never be complete

  // Reader side.
  enum class Read { data, end, failed, empty };
  // Copies up to `size` waiting bytes into `out`; `copied` tells how many.
  Read read(char* out, std::size_t size, std::size_t& copied);
  // Blocks until read() has something to say (data, end or failure).
  void wait_readable();
  void close();  // the reader wants no more; a waiting writer is released

  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  std::size_t offset_ = 0;  // read bytes of the front piece
  std::size_t waiting_ = 0;
  std::size_t limit_;
  bool finished_ = false;
  bool failed_ = false;
  bool closed_ = false;
};

}  // namespace velmora::shell::gtk
