#pragma once
// Remote images of received mail, downloaded by the back end so that the page
// never touches the network: HTTPS on port 443 only, public addresses only
// (the host is resolved, every address is checked and the connection is bound
// to exactly those addresses), at most three redirects, each hop checked
// again, one deadline for the whole call, a hard size cap, and the image type
// recognised from the bytes alone. The answer is a data: URL.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_resources/web_url.hpp"
#include "support/text.hpp"

namespace velmora::mail_resources {

namespace texts {
inline constexpr BiText kInvalidImageUrl{"Nieprawidłowy adres obrazu.", "Invalid image URL."};
inline constexpr BiText kHttpsOnly{
    "Obrazy są pobierane wyłącznie przez bezpieczne połączenie HTTPS.",
    "Images are downloaded only over a secure HTTPS connection."};
inline constexpr BiText kTooManyRedirects{"Serwer obrazu zwrócił zbyt wiele przekierowań.",
                                          "The image server returned too many redirects."};
inline constexpr BiText kTimedOut{"Upłynął czas pobierania obrazu.",
                                  "The image download timed out."};
inline constexpr BiText kCannotFindServer{"Nie można odnaleźć serwera obrazu.",
                                          "Cannot find the image server."};
inline constexpr BiText kUnavailable{"Ten adres obrazu jest niedostępny.",
                                     "This image URL is unavailable."};
inline constexpr BiText kCannotPrepare{"Nie można przygotować pobierania obrazu.",
                                       "Cannot prepare the image download."};
inline constexpr BiText kCouldNotDownload{"Nie udało się pobrać obrazu.",
                                          "Could not download the image."};
inline constexpr BiText kInvalidRedirect{"Nieprawidłowe przekierowanie obrazu.",
                                         "Invalid image redirect."};
inline constexpr BiText kNotProvided{"Serwer nie udostępnił obrazu.",
                                     "The server did not provide the image."};
inline constexpr BiText kTooLarge{"Obraz przekracza dopuszczalny rozmiar.",
                                  "The image exceeds the size limit."};
inline constexpr BiText kInterrupted{"Pobieranie obrazu zostało przerwane.",
                                     "The image download was interrupted."};
inline constexpr BiText kUnsupportedFormat{"Nieobsługiwany format obrazu.",
                                           "Unsupported image format."};
}  // namespace texts

inline constexpr std::size_t kMaxImageUrlBytes = 8192;
inline constexpr std::size_t kMailImageLimit = 5'242'880;
inline constexpr std::chrono::seconds kMailImageTime{12};
inline constexpr int kMaxRedirects = 3;
inline constexpr std::chrono::milliseconds kMaxConnectTime{5000};
inline constexpr std::string_view kUserAgent = "Velmora/0.1";
inline constexpr std::string_view kImageAccept = "image/png,image/jpeg,image/gif,image/webp";
inline constexpr std::string_view kIconAccept =
    "image/png,image/x-icon,image/vnd.microsoft.icon,image/jpeg,image/gif,image/webp";
inline constexpr std::size_t kMaxImageDataUrlBytes = 262'208;
inline constexpr std::size_t kMaxDataUrlImageBytes = 196'608;

// An IPv4 or IPv6 address (IPv4 in network byte order).
struct IpAddress {
  bool v6 = false;
  std::uint8_t bytes[16] = {};
  static IpAddress from_v4(const in_addr& a);
  static IpAddress from_v6(const in6_addr& a);
  // A numeric address text ("10.1.2.3", "fe80::1"); none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Whether the address lies outside every private, loopback, link-local,
// shared, documentation, benchmarking, multicast and reserved range.
bool is_public_address(const IpAddress& address);

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the leading bytes.
std::optional<std::string_view> sniff_image_type(std::string_view bytes);

// The icon directory of an ICO file is whole and every entry points past it
// and inside the data.
bool check_ico_directory(std::string_view bytes);

// A stored text is a data: URL of an accepted image (PNG, GIF, JPEG, WebP)
// whose bytes are of the declared type.
bool image_data_url(std::string_view text);

// The URL may be downloaded: it parses, is at most 8192 bytes, https, with a
// host, no user name or password, port 443.
Result<WebUrl> check_image_url(std::string_view text);

// How a download reaches the network. The product always uses the defaults:
// the system resolver, public addresses only, port 443. Tests point these at
// the loopback servers of the test kit.
struct FetchOptions {
  std::function<std::optional<std::vector<IpAddress>>(const std::string& host)> resolver;
  std::function<bool(const IpAddress&)> address_allowed;
  std::uint16_t port = 443;
};

// Downloads one image. `deadline` (monotonic) bounds the whole call, every
// redirect included. Blocking: run it on the blocking pool.
Result<std::string> fetch_remote_image(std::string_view url, std::size_t limit,
                                       std::chrono::steady_clock::time_point deadline,
                                       bool icons_allowed, const FetchOptions& options = {});

}  // namespace velmora::mail_resources
