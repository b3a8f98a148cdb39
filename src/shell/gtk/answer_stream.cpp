/*
 * Keeps the one-time tokens for command answers and the bounded queue that carries an answer's
 * pieces from the command's writer to the reader. AnswerTokens maps a random hex token to the
 * offered call; offer purges expired entries and take consumes an entry on any attempt. PieceQueue
 * guards every field with one mutex and wakes both sides through one condition variable: push
 * waits while the unread bytes reach the limit, read drains across piece boundaries and releases
 * the writer, and close drops everything and stops the writer.
 */
#include "shell/gtk/answer_stream.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "support/crypto.hpp"

namespace velmora::shell::gtk {

std::string AnswerTokens::offer(OfferedAnswer call) {
  const auto now = call.offered;
  // Expiry is measured against the new call's offered time, not a fresh clock reading.
  std::erase_if(offers_, [&](const auto& entry) { return now - entry.second.offered > kLifetime; });
  std::array<std::uint8_t, 16> bytes{};
  crypto::random_bytes(bytes.data(), bytes.size());
  // 16 random bytes give a 32-character lowercase hex token.
  std::string token = crypto::hex_lower(bytes.data(), bytes.size());
  offers_.insert_or_assign(token, std::move(call));
  return token;
}

std::optional<OfferedAnswer> AnswerTokens::take(std::string_view token, std::string_view label,
                                                std::string_view page,
                                                std::chrono::steady_clock::time_point now) {
  auto it = offers_.find(token);
  if (it == offers_.end()) return std::nullopt;
  OfferedAnswer call = std::move(it->second);
  offers_.erase(it);
  // The entry is already erased, so a failed check still uses the token up; an offer older than 15
  // seconds is refused.
  if (now - call.offered > kLifetime || call.label != label || call.page != page) {
    return std::nullopt;
  }
  return call;
}

bool answer_request_origin_allowed(const char* origin_header, std::string_view own_origin) {
  if (!origin_header) return true;
  std::string_view origin(origin_header);
  while (!own_origin.empty() && own_origin.back() == '/') own_origin.remove_suffix(1);
  return origin == own_origin;
}

bool PieceQueue::push(std::string&& piece) {
  std::unique_lock lock(mutex_);
  // The limit is checked before a piece is added, so one piece may take waiting_ past it. Example:
  // with 4 MiB allowed and 3 MiB waiting, a 2 MiB piece is accepted, leaving 5 MiB, and the next
  // push waits until reads bring it below 4 MiB.
  changed_.wait(lock, [&] { return closed_ || waiting_ < limit_; });
  if (closed_) return false;
  // An empty piece is accepted but not queued, so it never reads as data.
  if (piece.empty()) return true;
  waiting_ += piece.size();
  pieces_.push_back(std::move(piece));
  changed_.notify_all();
  return true;
}

void PieceQueue::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void PieceQueue::fail() {
  std::lock_guard lock(mutex_);
  failed_ = true;
  changed_.notify_all();
}

PieceQueue::Read PieceQueue::read(char* out, std::size_t size, std::size_t& copied) {
  std::lock_guard lock(mutex_);
  copied = 0;
  // A failure wins over bytes still waiting: the text is not to be trusted.
  if (failed_) return Read::failed;
  // offset_ marks how much of the front piece has been read; waiting_ drops only when a whole
  // piece is consumed. Example: pieces "abc" and "de" read with size 4 copy "abcd", pop "abc" and
  // leave offset_ at 1.
  while (copied < size && !pieces_.empty()) {
    const std::string& front = pieces_.front();
    const std::size_t n = std::min(size - copied, front.size() - offset_);
    std::memcpy(out + copied, front.data() + offset_, n);
    copied += n;
    offset_ += n;
    if (offset_ == front.size()) {
      waiting_ -= front.size();
      pieces_.pop_front();
      offset_ = 0;
    }
  }
  if (copied > 0) {
    // Releases a writer waiting for the unread bytes to drop below the limit.
    changed_.notify_all();
    return Read::data;
  }
  return finished_ ? Read::end : Read::empty;
}

void PieceQueue::wait_readable() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failed_ || finished_ || closed_ || !pieces_.empty(); });
}

void PieceQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // The finished and failed flags are kept; only the unread text is dropped.
  pieces_.clear();
  waiting_ = 0;
  offset_ = 0;
  changed_.notify_all();
}

bool PieceQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace velmora::shell::gtk
