/*
 * Turns a sender's mail domain into a cached icon. sender_avatar_domain normalises and filters the
 * domain first. fetch_sender_avatar then answers from the sender_avatars table when a row is still
 * fresh; otherwise it closes the database, tries the icon paths over the remote-image downloader,
 * and reopens the database to store the result and prune. A failed search is stored as an empty
 * payload, so the next lookup is skipped for a shorter time. cached_sender_avatar only reads, and
 * it re-checks the stored payload before handing it on.
 */
#include "mail_resources/sender_avatar.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "support/ascii.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_resources {

// Compared as whole strings only, so a subdomain such as "mail.gmail.com" is not in this list and
// still gets an icon lookup.
const std::array<std::string_view, 24> FREE_MAIL_DOMAINS = {
    // International webmail.
    "gmail.com", "googlemail.com", "outlook.com", "hotmail.com", "live.com", "msn.com", "yahoo.com",
    "icloud.com", "me.com", "aol.com", "proton.me", "protonmail.com", "gmx.com", "gmx.de",
    "mail.com", "yandex.com", "yandex.ru",
    // Polish mail services.
    "wp.pl", "o2.pl", "onet.pl", "interia.pl", "op.pl", "tlen.pl", "gazeta.pl"};

namespace {

using Steady = std::chrono::steady_clock;

// Tried in this order; the first download that succeeds ends the search, so a touch icon is
// preferred over a favicon.
constexpr std::string_view kIconPaths[] = {"apple-touch-icon.png", "favicon.ico", "favicon.png"};

// Wall time in whole seconds, rounded down. It is both the value stored in `updated` and the value
// freshness is judged against.
std::int64_t unix_seconds(const Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

// One DNS label: 1 to 63 bytes of lower-case letters, digits or '-', with no hyphen at either end.
// Upper case never reaches here because the caller lowers the text first.
bool label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::optional<std::string> sender_avatar_domain(std::string_view text) {
  // Trim and lower-case first, so " Example.COM " becomes "example.com" and the later checks only
  // need lower-case letters. Requiring a dot rejects single labels such as "localhost".
  std::string domain = ascii_lower(utf8::trim(text));
  if (domain.empty() || domain.size() > 253 || domain.find('.') == std::string::npos) {
    return std::nullopt;
  }
  // Numeric address text is refused outright, since an address has no icon site of its own.
  if (IpAddress::parse(domain)) return std::nullopt;
  std::size_t start = 0;
  std::string_view last;
  // Splits on dots. An empty label, as in "a..b" or the trailing dot of "example.com.", fails
  // label_ok and rejects the whole domain.
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label =
        std::string_view(domain).substr(start, dot == std::string::npos ? dot : dot - start);
    if (!label_ok(label)) return std::nullopt;
    last = label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A last label made only of digits, as in "host.123", cannot be a top-level domain.
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (std::find(FREE_MAIL_DOMAINS.begin(), FREE_MAIL_DOMAINS.end(), domain) !=
      FREE_MAIL_DOMAINS.end()) {
    return std::nullopt;
  }
  return domain;
}

Result<CachedAvatar> read_cached_avatar(mail_store::Connection& db, std::string_view domain,
                                        std::int64_t now) {
  auto statement = mail_store::Statement::prepare(
      db, "SELECT payload,updated FROM sender_avatars WHERE domain=?1");
  if (!statement) return mail_store::mail_store_error();
  statement->bind_text(1, domain);
  switch (statement->step()) {
    case mail_store::Statement::Step::done:
      return CachedAvatar(RefreshNeeded{});
    case mail_store::Statement::Step::error:
      return mail_store::mail_store_error();
    case mail_store::Statement::Step::row:
      break;
  }
  auto payload = statement->column_text(0);
  auto updated = statement->column_int(1);
  if (!payload || !updated) return mail_store::mail_store_error();
  // An empty payload means an earlier search found nothing, and that is trusted for 6 hours; an
  // image is trusted for 7 days. With updated = 1000 and an empty payload, the row needs a refresh
  // once now reaches 22600. A row stamped in the future also needs a refresh.
  const std::int64_t limit = payload->empty() ? kAvatarEmptyFresh : kAvatarImageFresh;
  // Fresh when 0 <= now - updated < limit, written without overflow.
  if (*updated > now || *updated <= now - limit) return CachedAvatar(RefreshNeeded{});
  // The stored "nothing found" answer is still fresh, so no download is tried.
  if (payload->empty()) return CachedAvatar(FreshEmpty{});
  return CachedAvatar(FreshImage{std::string(*payload)});
}

// One statement removes both rows older than `cutoff` and every row ranked past 128 by newest
// `updated`. Ties are broken by domain, so the rows kept are always the same for the same data.
Status prune_sender_avatars(mail_store::Connection& db, std::int64_t cutoff) {
  auto statement = mail_store::Statement::prepare(
      db,
      "DELETE FROM sender_avatars WHERE updated<?1 OR domain NOT IN (SELECT domain FROM "
      "sender_avatars ORDER BY updated DESC,domain LIMIT 128)");
  if (!statement) return mail_store::mail_store_error();
  statement->bind_int(1, cutoff);
  if (!statement->run()) return mail_store::mail_store_error();
  return {};
}

// Returns none for domains that get no icon, and for domains where no icon path answered. Database
// failures are the only errors it reports.
Result<std::optional<std::string>> fetch_sender_avatar(const std::filesystem::path& database,
                                                       std::string_view raw_domain,
                                                       const AvatarOptions& options) {
  auto domain = sender_avatar_domain(raw_domain);
  // An unusable or free-mail domain is success with no icon, and nothing is written to the table
  // for it.
  if (!domain) return std::optional<std::string>();
  const std::int64_t now = unix_seconds(*options.clock);
  {
    auto db = mail_store::open_mail_store(database);
    if (!db) return db.failure();
    // The connection lives only inside this block. A fresh image or a fresh "nothing" returns
    // without any network use.
    auto cached = read_cached_avatar(*db, *domain, now);
    if (!cached) return cached.failure();
    if (auto* image = std::get_if<FreshImage>(&*cached)) {
      return std::optional<std::string>(std::move(image->payload));
    }
    if (std::holds_alternative<FreshEmpty>(*cached)) return std::optional<std::string>();
  }  // No database connection is held while the network is asked.

  std::optional<std::string> found;
  // One overall budget is shared by all attempts. Each attempt gets the smaller of its own time
  // and what is left: with 3 s attempts in 9 s, an attempt starting at 7.5 s gets 1.5 s.
  const Steady::time_point budget_end = Steady::now() + options.budget;
  for (std::string_view path : kIconPaths) {
    const Steady::time_point start = Steady::now();
    if (start >= budget_end) break;
    const Steady::time_point deadline = std::min(budget_end, start + options.attempt_time);
    auto image = fetch_remote_image("https://" + *domain + "/" + std::string(path), kAvatarLimit,
                                    deadline, true, options.fetch);
    // A failed attempt's error is dropped and the next path is tried. If every path fails, the
    // result is the same as finding nothing.
    if (image) {
      found = std::move(*image);
      break;
    }
  }

  // A new connection is opened because the first one was closed before the network calls.
  auto db = mail_store::open_mail_store(database);
  if (!db) return db.failure();
  auto store = mail_store::Statement::prepare(
      *db,
      "INSERT INTO sender_avatars(domain,payload,updated) VALUES(?1,?2,?3) ON CONFLICT(domain) DO "
      "UPDATE SET payload=excluded.payload,updated=excluded.updated");
  if (!store) return mail_store::mail_store_error();
  // Nothing found is stored as empty text, which read_cached_avatar reads as a fresh empty answer.
  // `now` is the time from before the downloads began.
  store->bind_text(1, *domain).bind_text(2, found ? *found : std::string()).bind_int(3, now);
  if (!store->run()) return mail_store::mail_store_error();
  // Pruning runs after every write, with a cutoff of 30 days before `now`.
  if (Status pruned = prune_sender_avatars(*db, now - kAvatarRetention); !pruned) {
    return pruned.failure();
  }
  return found;
}

std::optional<std::string> cached_sender_avatar(mail_store::Connection& db, std::string_view email,
                                                const Clock& clock) {
  // The last '@' decides the domain, because quoted local parts may themselves contain '@'.
  const std::size_t at = email.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto domain = sender_avatar_domain(email.substr(at + 1));
  if (!domain) return std::nullopt;
  auto cached = read_cached_avatar(db, *domain, unix_seconds(clock));
  if (!cached) return std::nullopt;
  auto* image = std::get_if<FreshImage>(&*cached);
  // Any read failure, stale row or empty row gives none. A stored payload is returned only if it
  // still checks as an accepted image data: URL.
  if (!image || !image_data_url(image->payload)) return std::nullopt;
  return std::move(image->payload);
}

}  // namespace velmora::mail_resources
