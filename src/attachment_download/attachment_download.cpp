/*
 * Tracks attachment downloads that the main window starts from blob: URLs of its own page, so a
 * caller can wait for the web view to report whether each file was saved. register_download checks
 * the URL and stores an entry under a fresh id; web view events find the entry by window and
 * normalised URL and settle it; begin_download_wait claims the single waiter slot and
 * await_download blocks until the entry leaves Pending, then drops it from the map. The tracker's
 * lock and an entry's lock are never held at the same time. Deadlines are read through a clock
 * that tests can swap.
 */
#include "attachment_download/attachment_download.hpp"

#include <glib.h>

#include <atomic>
#include <vector>

#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::attachment_download {

namespace {

using ui_language::text;
using Steady = std::chrono::steady_clock;

Steady::time_point real_clock() { return Steady::now(); }
// An atomic function pointer lets a test replace the clock while other threads read it.
std::atomic<Clock> g_clock{&real_clock};
Steady::time_point now() { return g_clock.load()(); }

struct ParsedUrl {
  std::string scheme;
  std::string host;  // lower case; empty when none
  bool has_host = false;
  // -1 when the URL names no port, as g_uri_get_port reports it.
  int port = -1;
  bool has_userinfo = false;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
  std::string text;  // normalised serialisation
};

std::optional<ParsedUrl> parse(std::string_view url) {
  const std::string owned(url);
  GError* error = nullptr;
  // G_URI_FLAGS_ENCODED leaves percent-escapes as written, and only an absolute URI parses; on
  // failure the error is discarded.
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  ParsedUrl out;
  out.scheme = ascii_lower(g_uri_get_scheme(uri));
  if (const char* host = g_uri_get_host(uri)) {
    out.has_host = true;
    out.host = ascii_lower(host);
  }
  out.port = g_uri_get_port(uri);
  out.has_userinfo = g_uri_get_userinfo(uri) != nullptr;
  out.path = g_uri_get_path(uri);
  out.has_query = g_uri_get_query(uri) != nullptr;
  out.has_fragment = g_uri_get_fragment(uri) != nullptr;
  // Serialised again with the scheme and host in lower case.
  GUri* normal = g_uri_build_with_user(
      G_URI_FLAGS_ENCODED, out.scheme.c_str(), g_uri_get_user(uri), g_uri_get_password(uri),
      g_uri_get_auth_params(uri), out.has_host ? out.host.c_str() : nullptr, out.port,
      out.path.c_str(), g_uri_get_query(uri), g_uri_get_fragment(uri));
  char* serialised = g_uri_to_string(normal);
  out.text = serialised;
  g_free(serialised);
  g_uri_unref(normal);
  g_uri_unref(uri);
  return out;
}

int default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

int effective_port(const ParsedUrl& u) { return u.port >= 0 ? u.port : default_port(u.scheme); }

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.has_host == b.has_host && a.host == b.host &&
         effective_port(a) == effective_port(b);
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool belongs_to_window(const ParsedUrl& inner, const ParsedUrl& window) {
  const bool origin_ok =
      same_origin(inner, window) ||
      (window.scheme == "velmora" && window.host == "localhost" && inner.scheme == "http" &&
       inner.host == "velmora.localhost" && inner.port < 0);
  if (!origin_ok) return false;
  if (inner.has_userinfo || inner.has_query || inner.has_fragment) return false;
  if (inner.path.empty() || inner.path.front() != '/') return false;
  return is_uuid(std::string_view(inner.path).substr(1));
}

// Runs `body` holding the entry's lock; a body that throws marks the entry broken.
template <class F>
auto with_entry(DownloadEntry& entry, F&& body) {
  std::unique_lock lock(entry.mutex);
  try {
    // If body throws, broken is set while the lock is still held, and every later holder refuses
    // to go on; the lock is released as the exception leaves.
    return body(lock);
  } catch (...) {
    entry.broken = true;
    throw;
  }
}

std::string new_id() { return crypto::uuid_v4(); }

}  // namespace

void set_clock_for_tests(Clock clock) { g_clock.store(clock ? clock : &real_clock); }

std::optional<std::string> normalise_url(std::string_view url) {
  auto parsed = parse(url);
  if (!parsed) return std::nullopt;
  return parsed->text;
}

Result<json::Json> register_download(std::string_view window_label,
                                     const std::optional<std::string>& window_url,
                                     DownloadTracker& tracker, std::string url) {
  // Checks run from cheap to costly: the window, its address, a 512-byte cap and plain ASCII come
  // before any parsing.
  if (window_label != "main") return fail(text(texts::kMainWindowOnly));
  if (!window_url) return fail(text(texts::kNoWindowAddress));
  if (url.size() > kMaxUrlBytes) return fail(text(texts::kInvalidId));
  for (unsigned char c : url) {
    if (c >= 0x80) return fail(text(texts::kInvalidId));
  }
  auto blob = parse(url);
  if (!blob) return fail(text(texts::kInvalidId));
  if (blob->scheme != "blob" || blob->has_query || blob->has_fragment) {
    return fail(text(texts::kLocalRequired));
  }
  // The blob URL's path is the address of the page that made it, parsed here as a URL of its own.
  auto inner = parse(blob->path);
  if (!inner) return fail(text(texts::kInvalidId));
  auto window_address = parse(*window_url);
  if (!window_address || !belongs_to_window(*inner, *window_address)) {
    return fail(text(texts::kOtherWindow));
  }

  const std::string normalised = blob->text;
  const auto at = now();
  std::vector<std::shared_ptr<DownloadEntry>> removed;  // released after the lock
  auto guard = tracker.entries.lock();
  if (guard.poisoned()) return fail(text(texts::kUnavailable));
  auto& map = *guard;
  // Expired entries are swept first, so they neither count against the limit of 16 nor block
  // registering the same URL again.
  for (auto it = map.begin(); it != map.end();) {
    if (it->second->deadline <= at) {
      removed.push_back(std::move(it->second));
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  if (map.size() >= kMaxEntries) return fail(text(texts::kTooMany));
  // A window may hold a URL only once at a time, compared on the normalised text.
  for (const auto& [id, entry] : map) {
    if (entry->window == window_label && entry->url == normalised) {
      return fail(text(texts::kAlreadyDownloading));
    }
  }
  std::string id = new_id();
  map.emplace(id, std::make_shared<DownloadEntry>("main", normalised, at + kLifetime));
  guard.unlock();
  return json::Json(std::move(id));
}

void finish_download(DownloadEntry& entry, DownloadStatus outcome) {
  bool woke = false;
  with_entry(entry, [&](std::unique_lock<std::mutex>&) {
    // Only the first settlement of a Pending entry counts; later ones, and any on a broken entry,
    // change nothing. An outcome arriving after the deadline is recorded as Expired instead.
    if (entry.broken || entry.status != DownloadStatus::Pending) return;
    entry.status = now() >= entry.deadline ? DownloadStatus::Expired : outcome;
    woke = true;
  });
  // Waiters are woken after the entry lock has been released.
  if (woke) entry.changed.notify_all();
}

Result<std::shared_ptr<DownloadEntry>> begin_download_wait(DownloadTracker& tracker,
                                                           std::string_view window_label,
                                                           const std::string& id) {
  if (window_label != "main") return fail(text(texts::kMainWindowOnly));
  std::shared_ptr<DownloadEntry> entry;
  {
    auto guard = tracker.entries.lock();
    if (guard.poisoned()) return fail(text(texts::kUnavailable));
    auto it = guard->find(id);
    if (it == guard->end() || it->second->window != window_label)
      return fail(text(texts::kNotFound));
    entry = it->second;
  }
  // The entry was copied out under the tracker lock, which is dropped before the entry's own lock
  // is taken.
  return with_entry(*entry,
                    [&](std::unique_lock<std::mutex>&) -> Result<std::shared_ptr<DownloadEntry>> {
                      if (entry->broken) return fail(text(texts::kUnavailable));
                      // One waiter per entry: the flag is set here and never cleared, so a second
                      // wait on the same id is refused.
                      if (entry->waiting) return fail(text(texts::kAlreadyWaiting));
                      entry->waiting = true;
                      return entry;
                    });
}

Status await_download(const std::shared_ptr<DownloadEntry>& entry, DownloadTracker& tracker,
                      const std::string& id) {
  std::optional<DownloadStatus> status =
      with_entry(*entry, [&](std::unique_lock<std::mutex>& lock) -> std::optional<DownloadStatus> {
        if (entry->broken) return std::nullopt;
        // wait_for may return early, so each pass rereads the clock and turns a passed deadline
        // into Expired; the loop therefore never ends with Pending.
        while (entry->status == DownloadStatus::Pending) {
          const auto at = now();
          if (at >= entry->deadline) {
            entry->status = DownloadStatus::Expired;
            break;
          }
          // The test clock may run apart from the real one: never wait long
          // at a time, and look at the clock again.
          const auto left =
              std::min<Steady::duration>(entry->deadline - at, std::chrono::seconds(1));
          entry->changed.wait_for(lock, left);
        }
        return entry->status;
      });
  if (!status) return fail(text(texts::kUnavailable));
  {
    auto guard = tracker.entries.lock();
    if (guard.poisoned()) return fail(text(texts::kUnavailable));
    auto it = guard->find(id);
    // The id is erased only if it still maps to this very entry, since a cancel may already have
    // removed it.
    if (it != guard->end() && it->second == entry) guard->erase(it);
  }
  switch (*status) {
    case DownloadStatus::Completed:
      return {};
    case DownloadStatus::Failed:
      return fail(text(texts::kFailed));
    case DownloadStatus::Cancelled:
      return fail(text(texts::kCancelled));
    case DownloadStatus::Expired:
      return fail(text(texts::kExpired));
    // Pending cannot come out of the wait loop; it and any value outside these cases give
    // kInterrupted.
    case DownloadStatus::Pending:
      break;
  }
  return fail(text(texts::kInterrupted));
}

Status cancel_download(std::string_view window_label, DownloadTracker& tracker,
                       const std::string& id) {
  // An unknown id is no error. The entry leaves the map under the tracker lock and is settled as
  // Cancelled after that lock is released, so a waiter gets kCancelled unless the entry was
  // settled before.
  if (window_label != "main") return fail(text(texts::kMainWindowOnly));
  std::shared_ptr<DownloadEntry> removed;
  {
    auto guard = tracker.entries.lock();
    if (guard.poisoned()) return fail(text(texts::kUnavailable));
    auto it = guard->find(id);
    if (it != guard->end()) {
      removed = std::move(it->second);
      guard->erase(it);
    }
  }
  if (removed) finish_download(*removed, DownloadStatus::Cancelled);
  return {};
}

namespace {

// The registered download of `url` from the window `label`, or nullptr.
std::shared_ptr<DownloadEntry> registered_download(core::App& app, const std::string& label,
                                                   const std::string& event_url) {
  auto* tracker = app.try_state<DownloadTracker>();
  if (!tracker) return nullptr;
  // The event's URL is normalised like a registered one, falling back to the raw text when it does
  // not parse; because duplicates per window are refused, at most one entry matches.
  const std::string url = normalise_url(event_url).value_or(event_url);
  auto guard = tracker->entries.lock();
  if (guard.poisoned()) return nullptr;
  for (const auto& [id, candidate] : *guard) {
    if (candidate->window == label && candidate->url == url) return candidate;
  }
  return nullptr;
}

}  // namespace

bool on_download_event(core::App& app, const std::string& label,
                       const platform::DownloadEvent& event) {
  if (event.kind == platform::DownloadEvent::Kind::requested) {
    // Only a download the program itself started (an attachment the window
    // registered first) may write a file. Any other — the web view's own
    // "Download Linked File" on a link in a message, which would fetch it
    // past the program's address and size rules — is refused and nothing is
    // written.
    return registered_download(app, label, event.url) != nullptr;
  }
  // Any other event settles the matching entry as Completed or Failed; an event without an entry
  // is accepted and ignored.
  if (auto entry = registered_download(app, label, event.url)) {
    finish_download(*entry, event.success ? DownloadStatus::Completed : DownloadStatus::Failed);
  }
  return true;
}

}  // namespace velmora::attachment_download
