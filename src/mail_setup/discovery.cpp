/*
 * Turns an e-mail address into a MailSetup in stages. A c-ares MX lookup can end the search at
 * once with the built-in profile. After that, each HTTPS source is fetched with one libcurl
 * handle, and each body is passed to setup_from_autoconfig. The MX part drives the ares channel by
 * hand with poll, and run_query and the on_mx_answer callback share one MxQuery. The HTTP part
 * shares a Transfer between fetch_document and the on_body callback, which can stop the transfer.
 * global_init initialises both libraries once per process.
 */
#include "mail_setup/discovery.hpp"

#include <ares.h>
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "mail_setup/autoconfig.hpp"
#include "support/ascii.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_setup {

// Account setup works on the account record throughout.
using namespace mail_account;  // NOLINT(google-build-using-namespace)

namespace {

using Clock = std::chrono::steady_clock;

Failure text(BiText pair) { return fail(ui_language::text(pair)); }

// ---------------------------------------------------------------- MX

struct MxQuery {
  // Set by on_mx_answer; run_query loops until it becomes true.
  bool done = false;
  // Starts as a time-out, so a query that never calls back reads as one, and query_mx_hosts
  // retries time-outs.
  int status = ARES_ETIMEOUT;
  // Pairs of preference and host name, in the order the answer lists them.
  std::vector<std::pair<unsigned short, std::string>> exchangers;
};

void on_mx_answer(void* arg, int status, int, unsigned char* answer, int length) {
  auto* query = static_cast<MxQuery*>(arg);
  query->done = true;
  query->status = status;
  // A failed query has no answer to parse; status keeps the resolver's code.
  if (status != ARES_SUCCESS) return;
  ares_mx_reply* replies = nullptr;
  // A parse error replaces the success code, so the caller treats the query as failed.
  query->status = ares_parse_mx_reply(answer, length, &replies);
  for (ares_mx_reply* r = replies; r; r = r->next) {
    // A record without a host name is kept as an empty string.
    query->exchangers.emplace_back(r->priority, r->host ? r->host : "");
  }
  if (replies) ares_free_data(replies);
}

// Owns the channel, so each early return in query_mx_hosts destroys it.
struct Channel {
  ares_channel channel = nullptr;
  ~Channel() {
    if (channel) ares_destroy(channel);
  }
};

// Drives one query to its end. The resolver's own time-outs end it; the outer
// bound only guards against a resolver that stops asking for sockets.
void run_query(ares_channel channel, MxQuery& query, std::chrono::milliseconds bound) {
  // Example: query_mx_hosts passes kMxTryTime times four, 12000 ms.
  const auto give_up = Clock::now() + bound;
  while (!query.done) {
    if (Clock::now() >= give_up) {
      ares_cancel(channel);
      break;
    }
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // ares_getsock reports, as bits, which of its sockets wait for reading or writing; each such
    // socket becomes one pollfd.
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back(pollfd{sockets[i], events, 0});
    }
    timeval wait{};
    timeval max_wait{1, 0};
    // The poll wait is the resolver's next time-out, capped at one second.
    timeval* next = ares_timeout(channel, &max_wait, &wait);
    // The added millisecond keeps a remainder under one millisecond, truncated by the division,
    // from becoming a zero-length poll.
    const int ms = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000) + 1;
    const int ready = ::poll(fds.data(), fds.size(), ms);
    // On a poll time-out or error, the resolver is still run so it can expire tries and call back.
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (const pollfd& p : fds) {
      // Errors and hang-ups are passed on as readable, so the resolver reads the closed socket and
      // notices it.
      const bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = p.revents & POLLOUT;
      if (readable || writable) {
        ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD,
                        writable ? p.fd : ARES_SOCKET_BAD);
      }
    }
  }
}

// ---------------------------------------------------------------- HTTP

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool global_init() {
  // The lambda runs once per process; a failed initialisation is remembered, so every later run
  // refuses at once.
  static const bool ok = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK &&
           ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  }();
  return ok;
}

struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  bool stopped = false;
};

bool success_status(long status) { return status >= 200 && status <= 299; }

// Takes at most one byte more than a document may have; an error status or an
// oversized body stops the transfer (the body is never cut and used).
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const std::size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // The status is checked on every chunk, so no part of an error answer is kept.
  if (!success_status(status)) {
    t->stopped = true;
    return 0;
  }
  // At most the limit plus one byte is ever kept. Example: with 262,144 bytes held and 100 more
  // arriving, one byte is appended and the size check below stops the transfer.
  t->body.append(data, std::min(bytes, kMaxAutoconfigBytes + 1 - t->body.size()));
  if (t->body.size() > kMaxAutoconfigBytes) {
    t->stopped = true;
    return 0;
  }
  // Here every byte was kept; returning any other count makes curl end the transfer with a write
  // error.
  return bytes;
}

// The client for one run: HTTPS only (redirects too), at most 3 redirects, 6 s
// per request, the discovery user agent, TLS 1.2 or newer with verification,
// no proxy.
std::unique_ptr<CURL, CurlDeleter> make_client(curl_slist* connect_to) {
  if (!global_init()) return nullptr;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return nullptr;
  CURL* c = curl.get();
  // The user-agent option is given a NUL-terminated copy of the constant.
  const std::string agent(kDiscoveryUserAgent);
  // The chain stops at the first option that is refused, and any refusal gives no client.
  const bool ok = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kDiscoveryMaxRedirects) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                                   static_cast<long>(kDiscoveryRequestTime.count())) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                  (!connect_to || curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to) == CURLE_OK);
  if (!ok) return nullptr;
  return curl;
}

// The body of a 2xx answer of at most the document limit, or nothing.
std::optional<std::string> fetch_document(CURL* curl, const std::string& url) {
  // The Transfer lives on this frame and is curl's write data only for this perform; the next call
  // sets it again.
  Transfer t;
  t.curl = curl;
  if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t) != CURLE_OK) {
    return std::nullopt;
  }
  const CURLcode rc = curl_easy_perform(curl);
  // A transfer stopped by on_body also makes perform fail, and either case gives nothing.
  if (rc != CURLE_OK || t.stopped) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The status and size are checked again because an answer with an empty body never reaches
  // on_body.
  if (!success_status(status) || t.body.size() > kMaxAutoconfigBytes) return std::nullopt;
  return std::move(t.body);
}

// The source address parsed as a URL, with the query rule applied; nothing
// when it does not parse.
std::optional<std::string> request_url(const std::string& source, std::string_view address,
                                       std::string_view database_host) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // The source is parsed on its own first, so a malformed source is refused even when no query is
  // added.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, source.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::string requested = with_address_query(source, address, database_host);
  // The URL is parsed a second time only when the query changed the text.
  if (requested != source &&
      curl_url_set(url.get(), CURLUPART_URL, requested.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  // Reading the URL back gives curl's normalised form, and that form is what is requested.
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- public

std::optional<std::vector<std::string>> query_mx_hosts(std::string_view lookup_domain,
                                                       const DiscoveryOptions& options) {
  if (!global_init()) return std::nullopt;
  ares_options settings{};
  // Each try gets kMxTryTime, and the resolver makes a single attempt per query.
  settings.timeout = static_cast<int>(kMxTryTime.count());
  settings.tries = 1;    // the one retry is ours, below
  char lookups[] = "b";  // DNS only, never the hosts file
  settings.lookups = lookups;
  Channel ch;
  if (ares_init_options(&ch.channel, &settings,
                        ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS) != ARES_SUCCESS) {
    return std::nullopt;
  }
  if (!options.dns_servers.empty() &&
      ares_set_servers_ports_csv(ch.channel, options.dns_servers.c_str()) != ARES_SUCCESS) {
    return std::nullopt;
  }
  // The trailing full stop makes the name absolute, so the resolver appends no search domains.
  const std::string name = std::string(lookup_domain) + ".";
  for (int attempt = 0; attempt < 2; ++attempt) {
    MxQuery query;
    ares_query(ch.channel, name.c_str(), 1 /* IN */, 15 /* MX */, on_mx_answer, &query);
    run_query(ch.channel, query, kMxTryTime * 4);
    if (query.status == ARES_SUCCESS) {
      // A successful answer with no exchangers is treated like no answer.
      if (query.exchangers.empty()) return std::nullopt;
      // stable_sort keeps exchangers of equal preference in the order they were answered.
      std::stable_sort(query.exchangers.begin(), query.exchangers.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::string> out;
      for (auto& [preference, host] : query.exchangers) out.push_back(std::move(host));
      return out;
    }
    // An answer without MX records is final; a failed or unanswered try is
    // repeated once.
    if (query.status != ARES_ETIMEOUT && query.status != ARES_ECONNREFUSED &&
        query.status != ARES_ESERVFAIL && query.status != ARES_ECANCELLED) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_profile_exchanger(std::string_view exchanger, const DiscoveryOptions& options) {
  while (!exchanger.empty() && exchanger.back() == '.') exchanger.remove_suffix(1);
  const std::string name = ascii_lower(exchanger);
  return std::find(options.profile_mx_hosts.begin(), options.profile_mx_hosts.end(), name) !=
         options.profile_mx_hosts.end();
}

// The address is used as the user name for all three servers, with password sign-in; 993, 995 and
// 465 are the implicit-TLS ports of IMAP, POP3 and SMTP.
MailSetup hostinger_profile(std::string_view address) {
  const std::string user(address);
  MailSetup setup;
  setup.email = user;
  setup.provider = std::string(settings::kHostingerProvider);
  setup.source = std::string(settings::kHostingerSource);
  setup.incoming = {
      {"imap", std::string(settings::kHostingerImapHost), 993, user, "password"},
      {"pop3", std::string(settings::kHostingerPop3Host), 995, user, "password"},
  };
  setup.outgoing = {"smtp", std::string(settings::kHostingerSmtpHost), 465, user, "password"};
  return setup;
}

std::vector<std::string> discovery_sources(std::string_view lookup_domain,
                                           std::string_view database_host) {
  const std::string domain(lookup_domain);
  return {
      "https://autoconfig." + domain + "/mail/config-v1.1.xml",
      "https://" + domain + "/.well-known/autoconfig/mail/config-v1.1.xml",
      "https://" + std::string(database_host) + "/v1.1/" + domain,
  };
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string with_address_query(std::string_view source, std::string_view address,
                               std::string_view database_host) {
  std::string out(source);
  if (out.find(std::string(database_host) + "/") != std::string::npos) return out;
  // A source that already holds a query gets the address appended with "&".
  out += (out.find('?') == std::string::npos ? "?" : "&");
  out += "emailaddress=" + form_encode(address);
  return out;
}

Result<MailSetup> discover_account_settings(std::string_view email,
                                            const DiscoveryOptions& options) {
  // Surrounding white space is trimmed, and the trimmed address is used for the profile, the
  // queries and the context.
  const std::string address(utf8::trim(email));
  auto domain = validate_email_address(address);
  if (!domain) return domain.failure();
  // Only the domain is lower-cased, for the lookups and source addresses; the address keeps its
  // letter case.
  const std::string lookup_domain = ascii_lower(*domain);

  // An MX failure is silent, and the search falls through to the HTTP sources.
  if (auto exchangers = query_mx_hosts(lookup_domain, options)) {
    for (const std::string& exchanger : *exchangers) {
      if (is_profile_exchanger(exchanger, options)) return hostinger_profile(address);
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  for (const std::string& entry : options.connect_to) {
    curl_slist* grown = curl_slist_append(connect_to.get(), entry.c_str());
    if (!grown) return text(texts::kCannotStartDiscovery);
    // After the first entry, curl_slist_append returns the same head; releasing first stops reset
    // from freeing the list it has just grown.
    connect_to.release();
    connect_to.reset(grown);
  }
  auto client = make_client(connect_to.get());
  if (!client) return text(texts::kCannotStartDiscovery);

  const std::size_t at = address.find('@');
  // The address is split at its first "@"; the source is filled in once a fetch succeeds.
  AddressContext context{address, address.substr(0, at), address.substr(at + 1), {}};
  for (const std::string& source : discovery_sources(lookup_domain, options.database_host)) {
    auto url = request_url(source, address, options.database_host);
    // A failed fetch only moves on, but a source that cannot be made into a URL ends the whole
    // search.
    if (!url) return text(texts::kInvalidConfigurationUrl);
    auto body = fetch_document(client.get(), *url);
    if (!body) continue;
    // The context carries the source without its query.
    context.source = source;
    if (auto setup = setup_from_autoconfig(*body, context)) return std::move(*setup);
  }
  // This text is reached only when every source failed or gave no usable setup.
  return text(texts::kNoTlsConfiguration);
}

}  // namespace velmora::mail_setup
