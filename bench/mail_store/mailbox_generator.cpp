/*
 * Builds deterministic mail records from an index n and writes them into mail store databases for
 * the benchmarks. generated_message derives account, folder, UID, date and text from n alone, so
 * the same n always yields the same record, and words supplies its pseudo-random text from a fixed
 * word list. generated_mailbox first writes both accounts through create_accounts_only, then
 * reopens the store and upserts the messages in one immediate transaction.
 */
#include "mailbox_generator.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "mail_store/database.hpp"
#include "mail_store/store.hpp"
#include "support/crypto.hpp"

namespace velmora::bench {

namespace {

using json::Json;

// The Polish words carry multi-byte UTF-8 letters, so generated text contains characters that
// words must not cut in half.
constexpr std::array<const char*, 24> kWords = {
    "spotkanie", "projekt", "termin", "faktura", "meeting",  "schedule", "review", "zażółć",
    "gęślą",     "jaźń",    "budget", "raport",  "wniosek",  "please",   "thanks", "attached",
    "umowa",     "status",  "update", "kwartał", "deadline", "zespół",   "klient", "proposal"};

struct Folder {
  const char* role;
  const char* mailbox;
  std::uint32_t validity;
};
// Each folder's validity feeds both the record id and the remote uidValidity field.
constexpr std::array<Folder, 5> kFolders = {{{"inbox", "INBOX", 1700000001},
                                             {"sent", "Sent", 1700000002},
                                             {"archive", "Archive", 1700000003},
                                             {"trash", "Trash", 1700000004},
                                             {"spam", "Spam", 1700000005}}};

// Consecutive pairs of n share a slot, and slots cycle through 20: 12 inbox, 3 sent, 3 archive, 1
// trash, 1 spam. For example, n=25 gives slot 12, which is Sent, and n=38 gives slot 19, which is
// Spam.
const Folder& folder_of(std::size_t n) {
  std::size_t slot = (n / 2) % 20;
  if (slot < 12) return kFolders[0];
  if (slot < 15) return kFolders[1];
  if (slot < 18) return kFolders[2];
  if (slot < 19) return kFolders[3];
  return kFolders[4];
}

// A linear congruential generator seeded from the scaled seed picks each word from its high bits
// and ends a sentence when another bit range is divisible by 13. Because the text is then cut to
// bytes and trailing partial characters are dropped, the result can be a few bytes shorter than
// asked.
std::string words(std::size_t seed, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 16);
  std::size_t k = seed * 2654435761u;
  while (out.size() < bytes) {
    k = k * 6364136223846793005ULL + 1442695040888963407ULL;
    out += kWords[(k >> 33) % kWords.size()];
    out += ((k >> 20) % 13 == 0) ? ".\n" : " ";
  }
  out.resize(bytes);
  // Never end inside a multi-byte letter.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

Json address(const std::string& name, const std::string& email) {
  return Json{{"name", name}, {"email", email}};
}

}  // namespace

Json generated_message(std::size_t n) {
  const Folder& f = folder_of(n);
  // Odd n go to account B and even n to account A, so each folder slot pair holds one message per
  // account.
  const char* account = n % 2 ? kAccountB : kAccountA;
  // UIDs start at 1 and never repeat within one generated store.
  std::uint32_t uid = static_cast<std::uint32_t>(n + 1);
  std::string sender = "Nadawca " + std::to_string(n % 97);
  std::string email = "sender" + std::to_string(n % 97) + "@example.com";
  std::string body = words(n, 4096);
  char date[16];
  char time[8];
  // The year steps every 9000 messages, the month every 700 and the day every 23, capped at 28 so
  // every date exists. For example, n=1000 gives month 2 and day 16.
  std::snprintf(date, sizeof date, "20%02zu-%02zu-%02zu", 20 + (n / 9000) % 5, 1 + (n / 700) % 12,
                1 + (n / 23) % 28);
  std::snprintf(time, sizeof time, "%02zu:%02zu", (n / 7) % 24, (n * 13) % 60);
  std::string message_id = "<" + std::to_string(n) + ".bench@example.com>";

  // References point at message n/3, so three consecutive indices share one parent. For n from 0
  // to 2 that parent is message 0's own id.
  Json record = {
      {"id", mail_store::remote_message_id(account, f.mailbox, f.validity, uid)},
      {"account", account},
      {"folder", f.role},
      {"unread", n % 3 == 0},
      {"starred", n % 17 == 0},
      {"sender", sender},
      {"email", email},
      {"initials", "N" + std::to_string(n % 10)},
      {"color", "blue"},
      {"subject", "Re: " + words(n + 7, 60)},
      {"preview", words(n, 160)},
      {"body", Json::array({body})},
      {"inlineImages", Json::array()},
      {"attachments", Json::array()},
      {"replyTo", Json::array()},
      {"recipients", Json::array({address("Ala Kowalska", "ala@example.com")})},
      {"cc", n % 4 == 0 ? Json::array({address("Bob", "bob@example.com")}) : Json::array()},
      {"date", date},
      {"time", time},
      {"sentAt", std::string(date) + "T" + time + ":00+02:00"},
      {"references", Json::array({"<" + std::to_string(n / 3) + ".bench@example.com>"})},
      {"inReplyTo", "<" + std::to_string(n / 3) + ".bench@example.com>"},
      {"uiFallbacks", Json::object()},
      {"remote",
       {{"mailbox", f.mailbox},
        {"uidValidity", f.validity},
        {"uid", uid},
        {"size", 6000 + n % 5000},
        {"loaded", true},
        {"messageId", message_id},
        {"threadVersion", 1},
        {"renderVersion", 2},
        {"headerHash", crypto::sha256_hex(message_id)}}},
  };
  // Every tenth message also gets an HTML version that wraps the same body text.
  if (n % 10 == 0) {
    record["html"] = "<html><body><div style=\"font-family:sans-serif\"><p>" + body +
                     "</p><p><a href=\"https://example.com/\">example.com</a></p></div></body>"
                     "</html>";
  }
  return record;
}

// Drafts carry a fixed date and time and a 1 KB body seeded by n.
Json generated_draft(std::size_t n) {
  return Json{{"id", "draft-" + std::to_string(n)},
              {"folder", "drafts"},
              {"subject", "Szkic " + std::to_string(n)},
              {"body", Json::array({words(n, 1024)})},
              {"recipients", Json::array({address("Ala", "ala@example.com")})},
              {"cc", Json::array()},
              {"attachments", Json::array()},
              {"date", "2024-05-01"},
              {"time", "12:00"}};
}

void create_accounts_only(const std::filesystem::path& path) {
  auto db = mail_store::open_mail_store(path);
  if (!db) throw std::runtime_error(db.error());
  for (const char* id : {kAccountA, kAccountB}) {
    std::string email = std::string(id).substr(5) + "@example.com";
    Json server = {{"protocol", "imap"},
                   {"hostname", "imap.example.com"},
                   {"port", 993},
                   {"username", email},
                   {"authentication", "password"}};
    // The SMTP entry copies the IMAP one and overrides only the protocol, host and port.
    Json smtp = server;
    smtp["protocol"] = "smtp";
    smtp["hostname"] = "smtp.example.com";
    smtp["port"] = 465;
    json::OrderedJson setup = {{"email", email},
                               {"provider", "Example"},
                               {"source", "bench"},
                               {"incoming", json::OrderedJson::array({server})},
                               {"outgoing", smtp}};
    auto stmt = mail_store::Statement::prepare(
        *db, "INSERT OR REPLACE INTO accounts(id,email,setup) VALUES(?1,?2,?3)");
    // INSERT OR REPLACE lets a rerun overwrite the accounts instead of failing on their ids.
    stmt->bind_text(1, id).bind_text(2, email).bind_text(3, json::write_ordered(setup));
    if (!stmt->run()) throw std::runtime_error("cannot write the account");
  }
}

std::filesystem::path generated_mailbox(const std::filesystem::path& dir, std::size_t count) {
  auto path = dir / ("mail-" + std::to_string(count) + ".sqlite3");
  // The file name depends only on count, so an existing file is returned as it is, whatever it
  // holds.
  if (std::filesystem::exists(path)) return path;
  create_accounts_only(path);
  auto db = mail_store::open_mail_store(path);
  if (!db) throw std::runtime_error(db.error());
  // The first failed upsert ends the loop, and its error is thrown below.
  Status written = mail_store::in_immediate_transaction(*db, [&]() -> Status {
    for (std::size_t n = 0; n < count; ++n) {
      if (Status s = mail_store::upsert_message(*db, generated_message(n)); !s) return s;
    }
    return {};
  });
  if (!written) throw std::runtime_error(written.error());
  return path;
}

}  // namespace velmora::bench
