/*
 * Performs a single HTTPS GET with libcurl and streams the body into a caller's sink. A Transfer
 * is shared by the header and body callbacks through HEADERDATA and WRITEDATA. It carries the
 * parsed status, whether the response has begun, and the first failure a callback raised. The
 * header callback refuses a non-200 status, a non-identity encoding or a mismatched length by
 * returning 0, which makes libcurl abort; fetch_update_resource then reports that stored failure
 * instead of libcurl's code. read_limited_body builds on this to collect a bounded body in memory.
 */
#include "app_updates/client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "app_updates/texts.hpp"
#include "support/ascii.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::app_updates {

namespace {

using ui_language::text;

// These own the easy handle and the header list, so every return path frees them.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  const RequestOptions* options = nullptr;
  const BodySink* sink = nullptr;
  long status = 0;
  // Set once a blank line ends the headers of a 200 response or body bytes arrive; it separates a
  // connect failure from a read that broke off.
  bool headers_done = false;
  std::optional<Failure> failure;  // why a callback stopped the transfer
};

// Leading space and tab are removed, and trailing space, tab, CR and LF, because raw header lines
// still end in CRLF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Compares the name before the first colon without regard to case and yields the trimmed
// remainder; e.g. "content-length: 42\r\n" matches "Content-Length" with value "42".
bool header_is(std::string_view line, std::string_view name, std::string_view& value) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !ascii_iequals(trim(line.substr(0, colon)), name))
    return false;
  value = trim(line.substr(colon + 1));
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  const auto stop = [&](BiText why) {
    t->failure = Failure{text(why)};
    return std::size_t{0};
  };
  // A status line such as "HTTP/1.1 200 OK" gives 200 from the digits after the first space; a
  // line with no space gives 0, which is refused. Interim 1xx answers pass, and the next status
  // line overwrites them.
  if (line.substr(0, 5) == "HTTP/") {
    const auto space = line.find(' ');
    t->status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    if (t->status >= 100 && t->status < 200) return line.size();  // an interim answer
    if (t->status != 200) return stop(texts::kInvalidServerFile);
    return line.size();
  }
  std::string_view value;
  if (header_is(line, "Content-Encoding", value)) {
    // The comparison is exact, so "gzip" or even "Identity" stops the transfer.
    if (value != "identity") return stop(texts::kEncodingChanged);
  } else if (header_is(line, "Content-Length", value)) {
    // The length is compared as text against the decimal expected value, so an expected 1024
    // accepts only "1024". Without an expected length the header is ignored.
    if (t->options->expected_length && value != std::to_string(*t->options->expected_length))
      return stop(texts::kSizeMismatch);
  } else if (trim(line).empty() && t->status == 200) {
    t->headers_done = true;
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Body bytes that arrive without a 200 status line are refused.
  if (t->status != 200) {
    t->failure = Failure{text(texts::kInvalidServerFile)};
    return 0;
  }
  t->headers_done = true;
  // Returning fewer bytes than were given makes libcurl abort, and the sink's failure is kept for
  // the caller.
  if (auto taken = (*t->sink)(std::string_view(data, size * n)); !taken) {
    t->failure = taken.failure();
    return 0;
  }
  return size * n;
}

}  // namespace

Status fetch_update_resource(const std::string& url, const RequestOptions& options,
                             const BodySink& sink) {
  // curl_global_init runs once per process, before the first handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Accept-Encoding: identity"));
  if (headers) curl_slist_append(headers.get(), "Cache-Control: no-cache");
  if (!curl || !headers) return fail(text(texts::kCannotPrepareConnection));

  Transfer t{&options, &sink};
  CURL* c = curl.get();
  bool set = true;
  // Every setopt result is folded into set, and any single refusal fails preparation before a
  // connection is tried.
  const auto opt = [&](CURLcode code) { set = set && code == CURLE_OK; };
  opt(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
  opt(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  // Redirects are not followed, so a 3xx answer reaches on_header and is refused as non-200.
  opt(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  // An empty proxy together with NOPROXY "*" turns proxies off, including any from the
  // environment.
  opt(curl_easy_setopt(c, CURLOPT_PROXY, ""));
  opt(curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
  // Keeps libcurl from using signals for its timeouts.
  opt(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  opt(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  // libcurl copies string options, so the temporary string may end with this statement.
  opt(curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str()));
  opt(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  // TLS 1.2 is the minimum, and both the peer certificate and the host name are verified.
  opt(curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  opt(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  opt(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  opt(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.limits.connect.count())));
  opt(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limits.total.count())));
  // A rate below 1 byte/s held for read_stall seconds aborts the transfer, e.g. 15 s with no byte
  // at all.
  opt(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L));
  opt(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(options.limits.read_stall.count())));
  opt(curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65'536L));
  opt(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header));
  opt(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
  opt(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body));
  opt(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  if (!set) return fail(text(texts::kCannotPrepareConnection));

  const CURLcode done = curl_easy_perform(c);
  // A callback's own failure takes precedence over libcurl's code, which would only say the write
  // was aborted.
  if (t.failure) return *t.failure;
  if (done == CURLE_OK) {
    // A completed transfer with no 200 status, e.g. no status line seen so status stays 0, is
    // still refused.
    if (t.status != 200) return fail(text(texts::kInvalidServerFile));
    return {};
  }
  // Before the response there is nothing to read; after it, the read broke off.
  if (!t.headers_done) return fail(text(texts::kCannotConnect));
  // The caller chooses which text describes a read that broke off.
  return fail(text(options.interrupted));
}

Result<std::string> read_limited_body(const std::string& url, const RequestLimits& limits,
                                      std::size_t limit) {
  std::string body;
  // No length is expected here, so the sink enforces the size. With limit 10, pieces of 6 and 4
  // bytes are accepted, and one more byte fails with kFileTooLarge before it is appended.
  RequestOptions options{limits, std::nullopt, texts::kReadInterrupted};
  auto fetched = fetch_update_resource(url, options, [&](std::string_view piece) -> Status {
    if (body.size() + piece.size() > limit) return fail(text(texts::kFileTooLarge));
    body.append(piece);
    return {};
  });
  if (!fetched) return fetched.failure();
  return body;
}

}  // namespace velmora::app_updates
