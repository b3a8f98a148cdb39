// Header summary plus full body rendering of 1,000 typical messages: a mix of
// plain text, text+HTML alternatives, HTML-only newsletters and messages with
// an attachment and an inline image. Reports messages per second. Then hostile
// message and header shapes.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mail_mime/body.hpp"
#include "mail_mime/summary.hpp"
#include "support/crypto.hpp"

namespace {

using velmora::mail_mime::Json;
using velmora::mail_mime::MessageTime;

const char* kWords[] = {"spotkanie", "raport",    "faktura", "projekt",  "zespół",
                        "termin",    "wiadomość", "proszę",  "dziękuję", "oferta",
                        "klient",    "umowa",     "meeting", "report",   "invoice",
                        "the",       "and",       "for",     "with",     "today"};

std::string words(std::mt19937& rng, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += (i % 14 == 0) ? "\n" : " ";
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

std::string headers(int n) {
  return fmt::format(
      "Return-Path: <sender{0}@example.com>\r\n"
      "Received: from mx{0}.example.com by imap.example.pl; Tue, 1 Jul 2003 10:52:40 +0200\r\n"
      "From: =?utf-8?q?Nadawca_=C5=81ukasz_{0}?= <sender{0}@example.com>\r\n"
      "To: Jan Kowalski <jan@example.pl>, ewa@example.pl\r\n"
      "Cc: team@example.pl\r\n"
      "Subject: =?utf-8?q?{1}?=\r\n"
      "Date: Tue, 1 Jul 2003 10:{2:02}:37 +0200\r\n"
      "Message-ID: <msg{0}@example.com>\r\n"
      "References: <root{3}@example.com> <parent{0}@example.com>\r\n"
      "In-Reply-To: <parent{0}@example.com>\r\n"
      "MIME-Version: 1.0\r\n",
      n, "Temat_" + std::to_string(n), n % 60, n / 10);
}

std::string html_of(const std::string& text) {
  std::string html = "<html><head><style>td{font-family:Arial}</style></head><body><table>";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    html += "<tr><td><p>" + text.substr(start, end - start) +
            " <a href=\"https://example.com/x\">link</a> <b>ważne</b></p></td></tr>";
    start = end + 1;
  }
  return html + "</table></body></html>";
}

std::string make_message(std::mt19937& rng, int n) {
  const std::string head = headers(n);
  const std::string text = words(rng, 150 + static_cast<int>(rng() % 400));
  switch (n % 10) {
    case 0:
    case 1:  // plain text
      return head +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
             text;
    case 2:
    case 3: {  // HTML-only newsletter
      return head + "Content-Type: text/html; charset=utf-8\r\n\r\n" + html_of(text + "\n" + text);
    }
    case 4: {  // attachment and inline image
      const std::string pdf = velmora::crypto::base64_encode(std::string(40'000, 'p'));
      const std::string png = velmora::crypto::base64_encode(std::string(4'000, 'i'));
      std::string wrapped_pdf;
      for (std::size_t i = 0; i < pdf.size(); i += 76) wrapped_pdf += pdf.substr(i, 76) + "\r\n";
      return head +
             "Content-Type: multipart/mixed; boundary=\"M\"\r\n\r\n"
             "--M\r\nContent-Type: multipart/related; boundary=\"R\"\r\n\r\n"
             "--R\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
             html_of(text) +
             "<img src=\"cid:logo\">\r\n"
             "--R\r\nContent-Type: image/png\r\nContent-ID: <logo>\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             png +
             "\r\n--R--\r\n"
             "--M\r\nContent-Type: application/pdf; name=\"faktura.pdf\"\r\n"
             "Content-Disposition: attachment; filename=\"faktura.pdf\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             wrapped_pdf + "--M--\r\n";
    }
    default:  // text and HTML alternatives
      return head +
             "Content-Type: multipart/alternative; boundary=\"A\"\r\n\r\n"
             "--A\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
             "8bit\r\n\r\n" +
             text + "\r\n--A\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html_of(text) +
             "\r\n--A--\r\n";
  }
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> messages = [] {
    std::mt19937 rng(20030701);
    std::vector<std::string> out;
    for (int n = 0; n < 1000; ++n) out.push_back(make_message(rng, n));
    return out;
  }();
  return messages;
}

void BM_ParseAndRender1000(benchmark::State& state) {
  const std::vector<std::string>& messages = corpus();
  std::size_t bytes = 0;
  for (const std::string& m : messages) bytes += m.size();
  for (auto _ : state) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const std::string& raw = messages[i];
      const std::string_view header_block(raw.data(), raw.find("\r\n\r\n") + 4);
      auto row = velmora::mail_mime::build_message_summary(
          header_block, "acc", "inbox", "INBOX", 1, static_cast<std::uint32_t>(i + 1),
          MessageTime{1057049557, 7200}, true, false, static_cast<std::uint32_t>(raw.size()));
      if (!row.ok()) state.SkipWithError("summary failed");
      std::optional<MessageTime> time = MessageTime{1057049557, 7200};
      if (!velmora::mail_mime::render_message_body(*row, raw, time).ok()) {
        state.SkipWithError("render failed");
      }
      benchmark::DoNotOptimize(row);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["messages"] = static_cast<double>(messages.size());
}
BENCHMARK(BM_ParseAndRender1000)->Unit(benchmark::kMillisecond);

// Hostile shapes, each a whole message through the list row and the body
// render. The counter "peak_rss_mb" is the process's peak resident size after
// the shape ran (shapes run in the order below, so each peak includes the ones
// before it).
std::string hostile(int shape) {
  const std::string head =
      "From: a@example.pl\r\nSubject: x\r\nDate: Tue, 1 Jul 2003 10:52:37 +1000\r\n"
      "MIME-Version: 1.0\r\n";
  switch (shape) {
    case 0: {  // one element with 60,000 attributes (880 KB)
      std::string html = "<p";
      for (int i = 0; i < 60'000; ++i) html += " a" + std::to_string(i) + "=\"v\"";
      return head + "Content-Type: text/html\r\n\r\n" + html + ">x";
    }
    case 1: {  // a 10 MB table
      std::string html = "<table>";
      while (html.size() < 10'000'000) html += "<tr><td>cell</td><td>value</td></tr>";
      return head + "Content-Type: text/html\r\n\r\n" + html + "</table>";
    }
    case 2:  // 10 MB of flat text in HTML
      return head + "Content-Type: text/html\r\n\r\n<p>" + std::string(10'000'000, 'x');
    default: {  // 300,000 nested multiparts (about 23 MB)
      std::string out = head;
      for (int i = 0; i < 300'000; ++i) {
        out += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
               std::to_string(i) + "\r\n";
      }
      out += "Content-Type: text/plain\r\n\r\ndeep";
      for (int i = 300'000; i-- > 0;) out += "\r\n--b" + std::to_string(i) + "--\r\n";
      return out;
    }
  }
}

void BM_HostileShape(benchmark::State& state) {
  const std::string raw = hostile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const std::string_view header_block(raw.data(), raw.find("\r\n\r\n") + 4);
    auto row = velmora::mail_mime::build_message_summary(
        header_block, "acc", "inbox", "INBOX", 1, 1, MessageTime{1057049557, 7200}, true, false,
        static_cast<std::uint32_t>(raw.size()));
    if (!row.ok()) state.SkipWithError("summary failed");
    std::optional<MessageTime> time = MessageTime{1057049557, 7200};
    auto rendered = velmora::mail_mime::render_message_body(*row, raw, time);
    benchmark::DoNotOptimize(rendered);
    benchmark::DoNotOptimize(row);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["bytes"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_HostileShape)
    ->ArgName("shape")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Header values that make a quadratic reader of encoded words stall: each a
// header block with one 1 MiB field, through the list row only (every sync pass
// that fetches such a message builds it).
std::string hostile_header(int shape) {
  constexpr std::size_t kSize = 1 << 20;
  std::string value;
  switch (shape) {
    case 0:  // Subject: word starts that never end
      while (value.size() < kSize) value += "=?a?q?x ";
      return "From: a@example.pl\r\nSubject: " + value + "\r\n\r\n";
    case 1:  // To: an address list of named mailboxes with encoded names
      for (int i = 0; value.size() < kSize; ++i) {
        value += fmt::format("=?utf-8?q?Adresat_=C5=81_{0}?= <a{0}@example.pl>, ", i);
      }
      return "From: a@example.pl\r\nSubject: x\r\nTo: " + value + "\r\n\r\n";
    case 2:  // From: one display name of word starts that never end
      while (value.size() < kSize) value += "=?a?q?x ";
      return "From: " + value + "<a@example.pl>\r\nSubject: x\r\n\r\n";
    case 3:  // Cc: an address list whose addresses hold word starts
      for (int i = 0; value.size() < kSize; ++i) value += fmt::format("a=?{}@example.pl, ", i);
      return "From: a@example.pl\r\nSubject: x\r\nCc: " + value + "\r\n\r\n";
    case 4:  // Subject: words holding white space, each naming a charset no one knows
      for (int i = 0; value.size() < kSize; ++i) value += fmt::format("=?x{}?q?a b?= ", i);
      return "From: a@example.pl\r\nSubject: " + value + "\r\n\r\n";
    case 5:  // To: encoded names whose commas were left unencoded
      for (int i = 0; value.size() < kSize; ++i) {
        value += fmt::format("=?utf-8?q?Nowak,_Anna_{0}?= <a{0}@example.pl>,", i);
      }
      return "From: a@example.pl\r\nSubject: x\r\nTo: " + value + "\r\n\r\n";
    case 6:  // To: an ordinary list of named mailboxes, the yardstick for 7 to 11
      while (value.size() < kSize) value += "\"x\" <a@b.c>, ";
      return "From: a@example.pl\r\nSubject: x\r\nTo: " + value + "\r\n\r\n";
    case 7:  // To: quoted names without an address
      while (value.size() < kSize) value += "\"x\", ";
      return "From: a@example.pl\r\nSubject: x\r\nTo: " + value + "\r\n\r\n";
    case 8:  // To: names of two words without an address
      while (value.size() < kSize) value += "x y, ";
      return "From: a@example.pl\r\nSubject: x\r\nTo: " + value + "\r\n\r\n";
    case 9:  // To: comments only
      while (value.size() < kSize) value += "(x), ";
      return "From: a@example.pl\r\nSubject: x\r\nTo: " + value + "\r\n\r\n";
    case 10:  // To: group names only, each group inside the last
      while (value.size() < kSize) value += "g: ";
      return "From: a@example.pl\r\nSubject: x\r\nTo: " + value + "\r\n\r\n";
    default:  // To: word starts and encoded names holding specials, without an address
      while (value.size() < kSize) value += "=?a?q?x, =?utf-8?q?(a;b)?=, ";
      return "From: a@example.pl\r\nSubject: x\r\nTo: " + value + "\r\n\r\n";
  }
}

void BM_HostileHeader(benchmark::State& state) {
  const std::string block = hostile_header(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto row = velmora::mail_mime::build_message_summary(block, "acc", "inbox", "INBOX", 1, 1,
                                                         MessageTime{1057049557, 7200}, true, false,
                                                         static_cast<std::uint32_t>(block.size()));
    if (!row.ok()) state.SkipWithError("summary failed");
    benchmark::DoNotOptimize(row);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_HostileHeader)->ArgName("shape")->DenseRange(0, 11)->Unit(benchmark::kMillisecond);

// A To list of quoted names without an address (shape 0) against an
// ordinary list of named mailboxes (shape 1) of the same size, through the
// list row and the reader together, as a message is synced and opened: the
// cost grows with the size alone, whatever the items hold.
void BM_ListWithoutAddresses(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(1));
  const char* item = state.range(0) == 0 ? "\"x\", " : "\"x\" <a@b.c>, ";
  std::string value;
  while (value.size() < size) value += item;
  const std::string block = "From: a@example.pl\r\nSubject: x\r\nTo: " + value + "\r\n\r\n";
  for (auto _ : state) {
    auto row = velmora::mail_mime::build_message_summary(block, "acc", "inbox", "INBOX", 1, 1,
                                                         MessageTime{1057049557, 7200}, true, false,
                                                         static_cast<std::uint32_t>(block.size()));
    if (!row.ok()) state.SkipWithError("summary failed");
    std::optional<MessageTime> time = MessageTime{1057049557, 7200};
    auto rendered = velmora::mail_mime::render_message_body(*row, block, time);
    benchmark::DoNotOptimize(rendered);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_ListWithoutAddresses)
    ->ArgNames({"shape", "bytes"})
    ->ArgsProduct({{0, 1}, {16 << 10, 64 << 10, 128 << 10, 256 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
