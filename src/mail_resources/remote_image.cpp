/*
 * Downloads a remote image over HTTPS, letting each connection reach only addresses that were
 * checked beforehand. fetch_remote_image validates the URL, resolves the host itself and refuses
 * the host if any of its addresses fails the check. run_request then makes one GET with libcurl,
 * pinned to those addresses by a resolve entry and by on_open_socket. libcurl does not follow
 * redirects; the loop does, re-checking and re-resolving each target. on_header and on_body fill a
 * Transfer and abort by returning 0 when a rule stops the request. The body must match a known
 * image signature and is returned as a base64 data: URL.
 */
#include "mail_resources/remote_image.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_resources {

namespace {

using Steady = std::chrono::steady_clock;

Failure failure(BiText text) { return Failure{ui_language::text(text)}; }

bool starts_with_bytes(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && data.substr(0, prefix.size()) == prefix;
}

// Little-endian read; the caller must ensure at+4 does not exceed the size. Example: bytes 10 00
// 00 00 give 16.
std::uint32_t le32(std::string_view data, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i]));
  };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// ---------------------------------------------------------------- resolution

std::optional<std::vector<IpAddress>> system_resolve(const std::string& host) {
  // AF_UNSPEC returns both families; the port string only narrows the lookup, since only the
  // addresses are kept.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return std::nullopt;
  std::vector<IpAddress> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    IpAddress address;
    if (ai->ai_family == AF_INET) {
      address = IpAddress::from_v4(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    } else if (ai->ai_family == AF_INET6) {
      address = IpAddress::from_v6(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    } else {
      continue;
    }
    // Duplicates are dropped and the resolver's order is kept.
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeaddrinfo(found);
  return out;
}

// ---------------------------------------------------------------- one request

void init_curl() {
  // libcurl's global setup must run once per process, even when several threads fetch at the same
  // time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// State shared between libcurl's callbacks and the fetch loop for one request.
struct Transfer {
  // Where the connection may go.
  const std::vector<IpAddress>* allowed = nullptr;
  std::uint16_t port = 443;
  // Maximum number of body bytes, checked against both Content-Length and the bytes actually
  // received.
  std::size_t limit = 0;

  // The head of the final response, once its blank line arrived.
  bool head_done = false;
  long status = 0;
  std::optional<std::string> location;
  std::optional<std::uint64_t> content_length;

  // Set by a callback just before it returns 0 to abort the transfer; the loop reads it to tell
  // why the transfer stopped.
  enum class Stop { none, redirect, bad_status, too_large } stop = Stop::none;
  std::string body;
};

// Also strips trailing CR and LF, because header lines arrive with their line ending.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The name must be given in lower case; the line matches case-insensitively, and the colon must
// follow the name directly. Example: "Content-Length: 42\r\n" with "content-length" yields "42".
bool header_named(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(line[i]) != name[i]) return false;
  }
  value = trim_ows(line.substr(name.size() + 1));
  return true;
}

// Called by libcurl once per header line. Returning total continues; returning 0 aborts the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  if (t->head_done) return total;  // trailers
  std::string_view line(data, total);
  if (starts_with_bytes(line, "HTTP/")) {
    // A new response head (an interim 1xx one may come first).
    t->status = 0;
    t->location.reset();
    t->content_length.reset();
    const std::size_t space = line.find(' ');
    // Ensures three characters follow the space before they are taken as the code.
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      const std::string_view code = line.substr(space + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        t->status = std::stol(std::string(code));
      }
    }
    return total;
  }
  // A blank line ends a head. Heads with a 1xx status are skipped. A 3xx status aborts so the loop
  // can follow the redirect, any status outside 2xx aborts, and a declared length over the limit
  // aborts before any body arrives.
  if (trim_ows(line).empty()) {
    if (t->status >= 100 && t->status < 200) return total;
    t->head_done = true;
    if (t->status >= 300 && t->status <= 399) {
      t->stop = Transfer::Stop::redirect;
      return 0;
    }
    if (t->status < 200 || t->status > 299) {
      t->stop = Transfer::Stop::bad_status;
      return 0;
    }
    if (t->content_length && *t->content_length > t->limit) {
      t->stop = Transfer::Stop::too_large;
      return 0;
    }
    return total;
  }
  std::string_view value;
  if (header_named(line, "location", value)) {
    // Only the first Location header counts.
    if (!t->location) t->location = std::string(value);
  } else if (header_named(line, "content-length", value)) {
    // At most 19 digits always fits in 64 bits, so stoull cannot throw out_of_range.
    if (!value.empty() && value.size() <= 19 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      t->content_length = std::stoull(std::string(value));
    }
  }
  return total;
}

// Catches bodies without Content-Length, or longer than declared. Example: with limit 1000 and 900
// bytes held, a 200-byte chunk aborts.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  if (t->body.size() + total > t->limit) {
    t->stop = Transfer::Stop::too_large;
    return 0;
  }
  t->body.append(data, total);
  return total;
}

// The last guard: a socket is opened only towards an address that passed the
// check, whatever name resolution libcurl might have tried on its own.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  // Only the main connection socket is allowed. The address length must cover the family's
  // structure, and both the port and the address must match the checked list; otherwise the
  // connection is refused.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  IpAddress target;
  std::uint16_t port = 0;
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    target = IpAddress::from_v4(in->sin_addr);
    port = ntohs(in->sin_port);
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    target = IpAddress::from_v6(in6->sin6_addr);
    port = ntohs(in6->sin6_port);
  } else {
    return CURL_SOCKET_BAD;
  }
  if (port != t->port ||
      std::find(t->allowed->begin(), t->allowed->end(), target) == t->allowed->end()) {
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

// Rounds up, with a floor of 1 ms, because 0 would mean no timeout to libcurl. Example: 0.3 ms
// becomes 1.
long whole_millis(Steady::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<std::int64_t>(ms, 1));
}

// "host:port:a,b" for libcurl's resolve list (IPv6 addresses in brackets).
std::string resolve_entry(const std::string& host, std::uint16_t port,
                          const std::vector<IpAddress>& addresses) {
  // Example: host a.test, port 443, one IPv4 and one IPv6 address gives "a.test:443:<v4>,[<v6>]".
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) entry += ",";
    entry += addresses[i].v6 ? "[" + addresses[i].text() + "]" : addresses[i].text();
  }
  return entry;
}

enum class HopError { none, prepare, request };

// One GET of `url` with a fresh client bound to `addresses`.
HopError run_request(const WebUrl& url, const std::vector<IpAddress>& addresses,
                     Steady::duration left, std::string_view accept, const FetchOptions& options,
                     Transfer& t, bool& completed) {
  init_curl();
  CurlPtr curl(curl_easy_init());
  if (!curl) return HopError::prepare;
  t.allowed = &addresses;
  t.port = options.port;

  const std::string href = url.href();
  const std::string host = url.host_name();
  SlistPtr resolve;
  // An IP-literal host needs no resolve entry; on_open_socket still checks it against the list.
  if (!url.host_is_ip()) {
    resolve.reset(curl_slist_append(nullptr, resolve_entry(host, options.port, addresses).c_str()));
    if (!resolve) return HopError::prepare;
  }
  SlistPtr connect_to;
  // A port other than 443 routes every connection to that port while the URL stays on 443;
  // on_open_socket checks against the same port.
  if (options.port != 443) {
    connect_to.reset(curl_slist_append(nullptr, (":::" + std::to_string(options.port)).c_str()));
    if (!connect_to) return HopError::prepare;
  }
  SlistPtr headers(curl_slist_append(nullptr, ("Accept: " + std::string(accept)).c_str()));
  if (!headers) return HopError::prepare;

  CURL* c = curl.get();
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, href.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str()));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       std::min(whole_millis(left), static_cast<long>(kMaxConnectTime.count()))));
  // One deadline for everything: connection, response head and the whole body.
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, whole_millis(left)));
  if (resolve) set(curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get()));
  if (connect_to) set(curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get()));
  set(curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket));
  set(curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  // A single failed setopt leaves the request unsent.
  if (!ok) return HopError::prepare;

  // Also false when a callback aborted, so the loop reads t.stop before this flag.
  completed = curl_easy_perform(c) == CURLE_OK;
  return HopError::none;
}

}  // namespace

// ---------------------------------------------------------------- addresses

IpAddress IpAddress::from_v4(const in_addr& a) {
  IpAddress out;
  // s_addr is in network order, so bytes[0] holds the first octet.
  std::memcpy(out.bytes, &a.s_addr, 4);
  return out;
}

IpAddress IpAddress::from_v6(const in6_addr& a) {
  IpAddress out;
  out.v6 = true;
  std::memcpy(out.bytes, a.s6_addr, 16);
  return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // Copied so that inet_pton gets a terminated string. IPv4 is tried before IPv6.
  const std::string owned(text);
  in_addr v4{};
  if (inet_pton(AF_INET, owned.c_str(), &v4) == 1) return from_v4(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, owned.c_str(), &v6) == 1) return from_v6(v6);
  return std::nullopt;
}

std::string IpAddress::text() const {
  // INET6_ADDRSTRLEN is large enough for either family.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
  return buf;
}

namespace {

bool public_v4(const std::uint8_t* b) {
  const unsigned a0 = b[0], a1 = b[1], a2 = b[2];
  if (a0 == 0 || a0 == 10 || a0 == 127) return false;
  // Masking with 0xC0 and comparing to 64 matches second octets 64 to 127.
  if (a0 == 100 && (a1 & 0xC0) == 64) return false;  // 100.64.0.0/10
  if (a0 == 169 && a1 == 254) return false;
  if (a0 == 172 && (a1 & 0xF0) == 16) return false;   // 172.16.0.0/12
  if (a0 == 192 && a1 == 0 && a2 == 0) return false;  // 192.0.0.0/24
  if (a0 == 192 && a1 == 0 && a2 == 2) return false;
  if (a0 == 192 && a1 == 168) return false;
  if (a0 == 198 && (a1 & 0xFE) == 18) return false;  // 198.18.0.0/15
  if (a0 == 198 && a1 == 51 && a2 == 100) return false;
  if (a0 == 203 && a1 == 0 && a2 == 113) return false;
  if (a0 >= 224) return false;  // multicast and reserved
  return true;
}

}  // namespace

// An IPv4-mapped IPv6 address is judged by its IPv4 part. Any other IPv6 address must have a first
// byte of 0x20 to 0x3F and not be in 2001:db8::/32. Example: ::1 and fe80:: are refused.
bool is_public_address(const IpAddress& address) {
  const std::uint8_t* b = address.bytes;
  if (!address.v6) return public_v4(b);
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0) return public_v4(b + 12);
  if (b[0] < 0x20 || b[0] > 0x3F) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // 2001:db8::/32
  return true;
}

// ---------------------------------------------------------------- image types

std::optional<std::string_view> sniff_image_type(std::string_view bytes) {
  // Only the leading signature decides the type. WebP needs 12 bytes: "RIFF", four bytes of size,
  // then "WEBP".
  if (starts_with_bytes(bytes, std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return "image/gif";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return std::nullopt;
}

// After the four-byte icon header, a little-endian count of 1 to 256 entries of 16 bytes each must
// fit. Each entry's size (at +8) and offset (at +12) must point past the directory and stay within
// the data. Example: count 1 gives directory_end 22, so an entry of size 100 at offset 22 needs at
// least 122 bytes.
bool check_ico_directory(std::string_view bytes) {
  if (bytes.size() < 6 || !starts_with_bytes(bytes, std::string_view("\0\0\1\0", 4))) return false;
  const std::size_t count = static_cast<unsigned char>(bytes[4]) |
                            (static_cast<std::size_t>(static_cast<unsigned char>(bytes[5])) << 8);
  if (count < 1 || count > 256) return false;
  // Computed in 64 bits, where each offset plus size, both at most 2^32-1, cannot overflow.
  const std::uint64_t directory_end = 6 + 16 * static_cast<std::uint64_t>(count);
  if (bytes.size() < directory_end) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    const std::uint64_t size = le32(bytes, entry + 8);
    const std::uint64_t offset = le32(bytes, entry + 12);
    if (size == 0 || offset < directory_end || offset + size > bytes.size()) return false;
  }
  return true;
}

// Accepts only the exact form "data:<type>;base64," for the four listed types. Size limits apply
// before and after decoding, and the decoded signature must match the declared type. Example: an
// image/png head is 5+9+7 = 21 characters.
bool image_data_url(std::string_view text) {
  if (text.size() > kMaxImageDataUrlBytes) return false;
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view head = text.substr(0, comma);
  std::string_view declared;
  for (std::string_view mime : {"image/png", "image/gif", "image/jpeg", "image/webp"}) {
    if (head.size() == 5 + mime.size() + 7 && starts_with_bytes(head, "data:") &&
        head.substr(5, mime.size()) == mime && head.substr(5 + mime.size()) == ";base64") {
      declared = mime;
    }
  }
  if (declared.empty()) return false;
  auto decoded = crypto::base64_decode(text.substr(comma + 1));
  if (!decoded || decoded->size() > kMaxDataUrlImageBytes) return false;
  auto sniffed = sniff_image_type(*decoded);
  return sniffed && *sniffed == declared;
}

// ---------------------------------------------------------------- the download

Result<WebUrl> check_image_url(std::string_view text) {
  // The length limit applies to the original text. The port must be 443, given explicitly or by
  // default.
  auto url = parse_web_url(text);
  if (!url) return failure(texts::kInvalidImageUrl);
  if (text.size() > kMaxImageUrlBytes || url->scheme != "https" || !url->host ||
      url->host->empty() || !url->username.empty() || !url->password.empty() ||
      url->port_or_default() != 443) {
    return failure(texts::kHttpsOnly);
  }
  return std::move(*url);
}

// Each hop checks the time left, resolves and vets every address, and makes one request. A
// redirect restarts the loop with the checked target; otherwise the loop ends with an image or a
// failure.
Result<std::string> fetch_remote_image(std::string_view url_text, std::size_t limit,
                                       Steady::time_point deadline, bool icons_allowed,
                                       const FetchOptions& options) {
  auto checked = check_image_url(url_text);
  if (!checked) return checked.failure();
  WebUrl url = std::move(*checked);
  const std::string_view accept = icons_allowed ? kIconAccept : kImageAccept;
  int hops = 0;

  for (;;) {
    // With N redirects allowed, at most N+1 requests run; the next redirect after that fails here.
    if (hops >= kMaxRedirects + 1) return failure(texts::kTooManyRedirects);
    Steady::duration left = deadline - Steady::now();
    if (left <= Steady::duration::zero()) return failure(texts::kTimedOut);

    const std::string host = url.host_name();
    auto addresses = options.resolver ? options.resolver(host) : system_resolve(host);
    // A failed lookup and an empty answer get different texts.
    if (!addresses) return failure(texts::kCannotFindServer);
    if (addresses->empty()) return failure(texts::kUnavailable);
    ++hops;
    // Every address must pass, not just one, because libcurl receives the whole list and may
    // connect to any of them.
    for (const IpAddress& address : *addresses) {
      const bool allowed =
          options.address_allowed ? options.address_allowed(address) : is_public_address(address);
      if (!allowed) return failure(texts::kUnavailable);
    }
    // Measured again because resolution takes time.
    left = std::min(left, deadline - Steady::now());
    if (left <= Steady::duration::zero()) return failure(texts::kTimedOut);

    Transfer t;
    t.limit = limit;
    bool completed = false;
    const HopError error = run_request(url, *addresses, left, accept, options, t, completed);
    // Only setup failures are mapped here; request failures show up through t.stop, head_done and
    // completed.
    if (error == HopError::prepare) return failure(texts::kCannotPrepare);

    switch (t.stop) {
      case Transfer::Stop::redirect: {
        // The Location must be printable ASCII or tab. It is resolved against the current URL, and
        // check_image_url applies again, so a redirect to http or to another port is refused.
        if (!t.location) return failure(texts::kInvalidRedirect);
        for (unsigned char c : *t.location) {
          if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return failure(texts::kInvalidRedirect);
        }
        auto target = parse_web_url(*t.location, &url);
        if (!target) return failure(texts::kInvalidRedirect);
        auto next = check_image_url(target->href());
        if (!next) return next.failure();
        url = std::move(*next);
        continue;
      }
      case Transfer::Stop::bad_status:
        return failure(texts::kNotProvided);
      case Transfer::Stop::too_large:
        return failure(texts::kTooLarge);
      case Transfer::Stop::none:
        break;
    }
    // No final head arrived, for example because the connection failed or timed out first.
    if (!t.head_done) return failure(texts::kCouldNotDownload);
    if (!completed) return failure(texts::kInterrupted);

    // The type comes from the bytes, not from Content-Type; ICO is only tried when icons are
    // allowed.
    std::optional<std::string_view> type = sniff_image_type(t.body);
    if (!type && icons_allowed && check_ico_directory(t.body)) type = "image/x-icon";
    if (!type) return failure(texts::kUnsupportedFormat);
    return "data:" + std::string(*type) + ";base64," + crypto::base64_encode(t.body);
  }
}

}  // namespace velmora::mail_resources
