#pragma once
// Sender avatars: the icon of a sender's mail domain, looked up on the
// domain's own web server (three well-known icon paths, over the remote-image
// downloader) and kept in the `sender_avatars` table of the mail database. An
// image is reused for 7 days, "nothing found" for 6 hours; the table keeps at
// most 128 rows of the last 30 days. The big free-mail providers get no icon.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mail_resources/remote_image.hpp"
#include "mail_store/database.hpp"
#include "support/clock.hpp"
#include "support/text.hpp"

namespace velmora::mail_resources {

namespace texts {
inline constexpr BiText kNoAppDirectory{"Nie można odczytać katalogu aplikacji.",
                                        "Cannot access the application directory."};
inline constexpr BiText kAvatarIncomplete{"Nie udało się odczytać grafiki nadawcy.",
                                          "Could not load the sender's image."};
}  // namespace texts

inline constexpr std::size_t kAvatarLimit = 196'608;
inline constexpr std::int64_t kAvatarImageFresh = 604'800;   // 7 days
inline constexpr std::int64_t kAvatarEmptyFresh = 21'600;    // 6 hours
inline constexpr std::int64_t kAvatarRetention = 2'592'000;  // 30 days
inline constexpr int kAvatarRowsKept = 128;

// Whole domains of widely used free-mail services; exact match only.
extern const std::array<std::string_view, 24> FREE_MAIL_DOMAINS;

// The trimmed, lower-case domain when it is a plausible, non-free-mail DNS
// name; none otherwise.
std::optional<std::string> sender_avatar_domain(std::string_view text);

struct FreshImage {
  std::string payload;
};
struct FreshEmpty {};
struct RefreshNeeded {};
using CachedAvatar = std::variant<FreshImage, FreshEmpty, RefreshNeeded>;

Result<CachedAvatar> read_cached_avatar(mail_store::Connection& db, std::string_view domain,
                                        std::int64_t now);

// Deletes rows older than `cutoff` and all but the 128 newest.
Status prune_sender_avatars(mail_store::Connection& db, std::int64_t cutoff);

// What a lookup runs with. The product uses the real clocks, 3 s per attempt
// within 9 s, and the public network; tests replace them.
struct AvatarOptions {
  std::shared_ptr<Clock> clock = system_clock();
  std::chrono::milliseconds attempt_time{3000};
  std::chrono::milliseconds budget{9000};
  FetchOptions fetch;
};

// The icon of `domain` as a data: URL, none when it has none. Blocking.
Result<std::optional<std::string>> fetch_sender_avatar(const std::filesystem::path& database,
                                                       std::string_view domain,
                                                       const AvatarOptions& options = {});

// The cached icon of the domain of `email` when it is a fresh PNG, GIF, JPEG
// or WebP image; never downloads, writes or fails.
std::optional<std::string> cached_sender_avatar(mail_store::Connection& db, std::string_view email,
                                                const Clock& clock = *system_clock());

}  // namespace velmora::mail_resources
