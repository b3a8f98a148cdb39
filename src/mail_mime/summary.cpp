/*
 * Turns the raw header block of a fetched mail into the JSON summary record the mail list shows,
 * and supplies the header helpers that record needs. build_message_summary reads the block once
 * with GMime, picks the sender and subject (falling back to placeholder texts), fills the fixed
 * fields, and then hands the record to read_thread_headers. read_thread_headers rewrites the
 * Message-ID, References, In-Reply-To and date fields, and read_conversation_headers repeats that
 * step on an existing record. A readable Date header replaces the time passed in. format_rfc3339
 * and parse_rfc3339 form a pair: threadVersion is set only when sentAt reads back through the
 * parser.
 */
#include "mail_mime/summary.hpp"

#include <ctime>

#include <fmt/format.h>

#include "mail_mime/address_list.hpp"
#include "mail_mime/gmime_support.hpp"
#include "mail_mime/header_text.hpp"
#include "mail_mime/texts.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"
#include "mail_mime/fail.hpp"

namespace velmora::mail_mime {

namespace {

using detail::GPtr;

// Caps on the summed bytes of all same-named id headers, on the ids kept per list, and on the
// bytes of a Date value.
constexpr std::size_t kMaxIdHeaderBytes = 65'536;
constexpr std::size_t kMaxIds = 100;
constexpr std::size_t kMaxDateBytes = 1'024;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01 so each year ends with February and its leap day. Trace for z =
  // 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving d 1, m 1, y 1970.
  z += 719468;
  // Rounds the 400-year era down for negative day counts, so days before 0000-03-01 fall into era
  // -1.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Division rounded toward negative infinity. floor_div(-1, 86400) is -1, so one second before the
// epoch becomes day -1 at second 86399.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Up to two initials of the displayed sender, upper-cased with the full
// Unicode mapping.
std::string initials_of(std::string_view sender) {
  // Takes the first code point of each whitespace-separated piece and stops after two, so "ada
  // lovelace" gives "al" and then "AL".
  std::string initials;
  int taken = 0;
  bool in_piece = false;
  for (std::size_t pos = 0; pos < sender.size() && taken < 2;) {
    const std::size_t start = pos;
    const char32_t cp = utf8::next(sender, pos);
    if (utf8::is_white_space(cp)) {
      in_piece = false;
      continue;
    }
    if (!in_piece) {
      initials.append(sender.substr(start, pos - start));
      ++taken;
      in_piece = true;
    }
  }
  // If the upper-casing returns nothing, the initials are returned unchanged.
  detail::GText upper(g_utf8_strup(initials.c_str(), static_cast<gssize>(initials.size())));
  return upper ? std::string(upper.get()) : initials;
}

std::optional<MessageTime> parse_date_header(const HeaderFields& fields) {
  const HeaderField* date = first_header(fields, "Date");
  // A missing or over-long Date gives nullopt, which leaves the caller's time in place.
  if (date == nullptr || date->value.size() > kMaxDateBytes) return std::nullopt;
  // Read strictly: GMime's reader turns an unreadable time into midnight and
  // misreads comments and lower-case zone names, and a wrong date must not
  // hide the server's arrival time, which stands in for an unreadable one.
  const auto seconds = detail::parse_rfc5322_date(date->raw.empty() ? date->value : date->raw);
  // When the raw value exists it is parsed in preference to the decoded one.
  if (!seconds) return std::nullopt;
  return MessageTime{*seconds, 0};
}

void write_local_date_time(Json& record, std::int64_t unix_seconds) {
  // If local conversion fails, any existing date and time fields are left as they were.
  if (auto local = local_date_time(unix_seconds)) {
    record["date"] = local->date;
    record["time"] = local->time;
  }
}

}  // namespace

Result<HeaderFields> parse_header_block(std::string_view bytes) {
  GPtr<GMimeMessage> message = detail::parse_message(bytes);
  // An unreadable block fails with the header text and yields no partial field list.
  if (!message) return detail::failure(texts::kCannotReadHeader);
  return detail::header_fields_of(GMIME_OBJECT(message.get()));
}

const HeaderField* first_header(const HeaderFields& fields, std::string_view name) {
  for (const HeaderField& field : fields) {
    // Names match without regard to ASCII case, and the earliest field wins when a name repeats.
    if (ascii_iequals(field.name, name)) return &field;
  }
  return nullptr;
}

std::string sha256_hex(std::string_view text) { return crypto::sha256_hex(text); }

std::string remote_message_id(std::string_view account_id, std::string_view mailbox,
                              std::uint32_t uid_validity, std::uint32_t uid) {
  // The mailbox name is hashed, so any bytes in it give a fixed-width piece with no colons. The
  // account id is only sanitized.
  return fmt::format("remote:{}:{}:{}:{}", utf8::sanitize(account_id), sha256_hex(mailbox),
                     uid_validity, uid);
}

bool is_valid_message_id(std::string_view text) {
  // At least five bytes, "<a@b>". Exactly one "@", which may not stand at either end of the inner
  // text. Every inner byte must be printable ASCII other than an angle bracket.
  if (text.size() < 5 || text.size() > 998) return false;
  if (text.front() != '<' || text.back() != '>') return false;
  const std::string_view inner = text.substr(1, text.size() - 2);
  const std::size_t at = inner.find('@');
  if (at == std::string_view::npos || at == 0 || at == inner.size() - 1) return false;
  if (inner.find('@', at + 1) != std::string_view::npos) return false;
  for (const char c : inner) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || c == '<' || c == '>') return false;
  }
  return true;
}

std::vector<std::string> read_message_id_list(const HeaderFields& fields, std::string_view name) {
  std::vector<std::string> ids;
  std::size_t total = 0;
  for (const HeaderField& field : fields) {
    if (!ascii_iequals(field.name, name)) continue;
    // Saturating add, so the running total cannot wrap past SIZE_MAX.
    total = field.value.size() > SIZE_MAX - total ? SIZE_MAX : total + field.value.size();
    // Once the summed size passes the cap, the answer is an empty list, even if ids were already
    // collected.
    if (total > kMaxIdHeaderBytes) return {};
    GMimeReferences* refs = g_mime_references_parse(detail::parser_options(), field.value.c_str());
    // A field GMime cannot parse is skipped while the rest are still read.
    if (refs == nullptr) continue;
    const int count = g_mime_references_length(refs);
    for (int i = 0; i < count; ++i) {
      const char* id = g_mime_references_get_message_id(refs, i);
      if (id == nullptr) continue;
      // The brackets are put back before validation, so the stored ids keep the "<...>" form.
      std::string candidate = "<" + std::string(id) + ">";
      if (!is_valid_message_id(candidate)) continue;
      bool seen = false;
      for (const std::string& existing : ids) {
        if (existing == candidate) {
          seen = true;
          break;
        }
      }
      if (seen) continue;
      // At the cap the second entry is dropped, so the first id stays and the rest slide. With 101
      // distinct ids, the list keeps the first and the last 99.
      if (ids.size() == kMaxIds) ids.erase(ids.begin() + 1);
      ids.push_back(std::move(candidate));
    }
    g_mime_references_free(refs);
  }
  return ids;
}

Json parse_address_list(std::string_view value) {
  detail::ensure_gmime();
  Json entries = Json::array();
  // Display names are decoded word by word before the list is read (see
  // EncodedWords); no word crosses the list's structure.
  const detail::EncodedWords words(value, detail::HeaderSyntax::kAddressList);
  // restore puts decoded text back in place of the markers that EncodedWords left in the list
  // text.
  for (const detail::ListedMailbox& listed : detail::read_address_list(words.text())) {
    Json entry = Json::object();
    // An address is never decoded: it reads as the sender's bytes. A domain
    // with an IDNA label reads in Unicode, as GMime's own mailbox has it.
    std::string addr = listed.addr;
    // The mailbox is rebuilt through GMime only for IDNA labels, so the domain comes out in
    // Unicode. Every other address is just sanitized.
    if (addr.find("xn--") != std::string::npos) {
      detail::GPtr<InternetAddress> mailbox(
          internet_address_mailbox_new(listed.name.c_str(), listed.addr.c_str()));
      addr = detail::utf8_or_empty(
          internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(mailbox.get())));
    } else {
      addr = utf8::sanitize(addr);
    }
    entry["email"] = words.restore(addr);
    if (!listed.name.empty()) {
      entry["name"] = words.restore(detail::utf8_or_empty(listed.name.c_str()));
    } else {
      // A mailbox without a display name gets an explicit JSON null.
      entry["name"] = nullptr;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string format_rfc3339(const MessageTime& time) {
  // Wall-clock seconds at the stored offset. For 0 seconds at +3600, this is
  // 1970-01-01T01:00:00+01:00.
  const std::int64_t local = time.unix_seconds + time.offset_seconds;
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t secs = local - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  std::string out;
  // Years outside 0–9999 are printed with an explicit sign and no padding to four digits.
  if (year >= 0 && year <= 9999) {
    out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, secs / 3600,
                      (secs / 60) % 60, secs % 60);
  } else {
    out = fmt::format("{:+}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, secs / 3600,
                      (secs / 60) % 60, secs % 60);
  }
  // A zero offset is always written as "Z".
  if (time.offset_seconds == 0) {
    out += 'Z';
  } else {
    // The offset is cut to whole minutes, so any leftover seconds are not written.
    const std::int32_t minutes =
        (time.offset_seconds < 0 ? -time.offset_seconds : time.offset_seconds) / 60;
    out += fmt::format("{}{:02}:{:02}", time.offset_seconds < 0 ? '-' : '+', minutes / 60,
                       minutes % 60);
  }
  return out;
}

std::optional<MessageTime> parse_rfc3339(std::string_view t) {
  const auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Fixed layout "YYYY-MM-DDTHH:MM:SS" of at least 20 bytes. "T", "t" or a space may separate date
  // and time.
  if (!digits(0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(5, 2, month) || t[7] != '-' ||
      !digits(8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      !digits(11, 2, hour) || t[13] != ':' || !digits(14, 2, minute) || t[16] != ':' ||
      !digits(17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Second 60 is accepted here and clamped to 59 below.
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  // Fraction digits are checked and skipped. They add nothing to the result.
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  // A zone designator is required. The text may not end after the seconds or the fraction.
  if (pos >= t.size()) return std::nullopt;
  int offset = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+05:30" gives 19800 seconds. A minus sign makes it negative.
    offset = (oh * 60 + om) * 60 * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const std::int64_t days =
      detail::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + std::min(second, 59);
  // Subtracting the offset turns local seconds into Unix seconds, and the offset is kept for
  // formatting.
  return MessageTime{local - offset, offset};
}

std::optional<LocalDateTime> local_date_time(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The conversion uses the process's time zone. A failure yields nullopt rather than a partial
  // answer.
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  char date[32];
  char time[16];
  if (std::strftime(date, sizeof date, "%Y-%m-%d", &tm) == 0) return std::nullopt;
  if (std::strftime(time, sizeof time, "%H:%M", &tm) == 0) return std::nullopt;
  return LocalDateTime{date, time};
}

void read_thread_headers(Json& record, const HeaderFields& fields,
                         std::optional<MessageTime>& message_time) {
  // Non-object records are left entirely untouched.
  if (!record.is_object()) return;
  auto remote_it = record.find("remote");
  // A missing or null "remote" becomes an object. Any other non-object value stays, and the
  // messageId and threadVersion steps are then skipped.
  if (remote_it == record.end() || remote_it->is_null()) {
    record["remote"] = Json::object();
  }
  Json& remote = record["remote"];

  const std::vector<std::string> message_ids = read_message_id_list(fields, "Message-ID");
  if (remote.is_object()) {
    // messageId is set only when exactly one valid id was read. It becomes an empty string
    // otherwise, including when there are several ids.
    remote["messageId"] = message_ids.size() == 1 ? message_ids.front() : std::string();
  }

  Json references = Json::array();
  for (const std::string& id : read_message_id_list(fields, "References")) {
    references.push_back(id);
  }
  // references is always replaced, and may be replaced with an empty array.
  record["references"] = std::move(references);

  const std::vector<std::string> in_reply_to = read_message_id_list(fields, "In-Reply-To");
  if (!in_reply_to.empty()) {
    // The last valid In-Reply-To id is used. The field is removed when there is none.
    record["inReplyTo"] = in_reply_to.back();
  } else {
    record.erase("inReplyTo");
  }

  // A readable Date overrides the given time. Otherwise the caller's value, if any, remains.
  if (auto date = parse_date_header(fields)) message_time = date;

  if (message_time) {
    record["sentAt"] = format_rfc3339(*message_time);
    write_local_date_time(record, message_time->unix_seconds);
  }

  // threadVersion is 1 only when sentAt is a string that parses as RFC 3339. That includes a
  // sentAt left from an earlier run.
  if (remote.is_object()) {
    const auto sent_at = record.find("sentAt");
    if (sent_at != record.end() && sent_at->is_string() &&
        parse_rfc3339(sent_at->get_ref<const std::string&>())) {
      remote["threadVersion"] = 1;
    } else {
      remote.erase("threadVersion");
    }
  }
}

// On a parse failure, the record and message_time are left unchanged.
Status read_conversation_headers(Json& record, std::string_view header_block,
                                 std::optional<MessageTime>& message_time) {
  Result<HeaderFields> fields = parse_header_block(header_block);
  if (!fields) return fields.failure();
  read_thread_headers(record, *fields, message_time);
  return {};
}

void carry_ui_fallbacks(Json& fresh, const Json& stored) {
  const Json* fallbacks = json::member(stored, "uiFallbacks");
  const Json* text = fallbacks != nullptr ? json::member(*fallbacks, "text") : nullptr;
  if (text == nullptr || !text->is_string()) return;
  const std::string& marker = text->get_ref<const std::string&>();
  // Only these two text markers are carried over to the fresh record.
  if (marker != "empty" && marker != "html-unavailable") return;
  if (!fresh.is_object()) return;
  auto it = fresh.find("uiFallbacks");
  // A missing or non-object uiFallbacks is replaced. An existing object keeps its other members.
  if (it == fresh.end() || !it->is_object()) fresh["uiFallbacks"] = Json::object();
  fresh["uiFallbacks"]["text"] = marker;
}

Result<Json> build_message_summary(std::string_view header_block, std::string_view account_id,
                                   std::string_view folder_role, std::string_view mailbox,
                                   std::uint32_t uid_validity, std::uint32_t uid,
                                   const MessageTime& message_time, bool unread, bool starred,
                                   std::uint32_t size) {
  Result<HeaderFields> parsed = parse_header_block(header_block);
  if (!parsed) return parsed.failure();
  const HeaderFields& fields = *parsed;

  const auto value_of = [&](std::string_view name) -> std::string {
    const HeaderField* field = first_header(fields, name);
    return field != nullptr ? field->value : std::string();
  };
  // The raw value is passed, so encoded words are decoded inside parse_address_list and not
  // before.
  const auto addresses_of = [&](std::string_view name) -> Json {
    const HeaderField* field = first_header(fields, name);
    return parse_address_list(field != nullptr ? field->raw : std::string());
  };

  // Sender: display name, else address, else the placeholder.
  const Json from = addresses_of("From");
  std::string email;
  std::string sender;
  bool sender_placeholder = false;
  // Only the first From mailbox counts. Later ones are ignored.
  if (!from.empty()) {
    const Json& first = from.front();
    email = first["email"].get<std::string>();
    if (first["name"].is_string() && !first["name"].get_ref<const std::string&>().empty()) {
      sender = first["name"].get<std::string>();
    }
  }
  if (sender.empty()) sender = email;
  if (sender.empty()) {
    sender = std::string(texts::kUnknownSender);
    sender_placeholder = true;
  }

  const HeaderField* subject_field = first_header(fields, "Subject");
  std::string subject;
  bool subject_placeholder = false;
  // A subject made only of whitespace counts as missing and gets the placeholder.
  if (subject_field != nullptr && !utf8::trim(subject_field->value).empty()) {
    subject = subject_field->value;
  } else {
    subject = std::string(texts::kNoSubject);
    subject_placeholder = true;
  }

  Json record = Json::object();
  record["id"] = remote_message_id(account_id, mailbox, uid_validity, uid);
  record["account"] = utf8::sanitize(account_id);
  record["sender"] = sender;
  record["email"] = email;
  record["initials"] = initials_of(sender);
  record["color"] = "blue";
  record["subject"] = subject;
  record["preview"] = std::string(texts::kClickToLoad);
  record["body"] = Json::array();
  const auto local = local_date_time(message_time.unix_seconds);
  // Empty when local conversion fails. read_thread_headers may overwrite both fields from a Date
  // header.
  record["time"] = local ? local->time : std::string();
  record["date"] = local ? local->date : std::string();
  record["unread"] = unread;
  record["starred"] = starred;
  record["folder"] = utf8::sanitize(folder_role);
  record["attachments"] = Json::array();
  record["recipients"] = addresses_of("To");
  record["cc"] = addresses_of("Cc");
  // This messageId is the decoded header text. read_thread_headers then replaces it with the
  // validated single id or an empty string.
  record["remote"] = Json{{"mailbox", utf8::sanitize(mailbox)},
                          {"uidValidity", uid_validity},
                          {"uid", uid},
                          {"size", size},
                          {"loaded", false},
                          {"messageId", value_of("Message-ID")}};

  // A copy, so a Date header does not change the caller's message_time.
  std::optional<MessageTime> time = message_time;
  read_thread_headers(record, fields, time);

  // uiFallbacks is written only when a placeholder was used, and it flags just the fields that got
  // one.
  if (sender_placeholder || subject_placeholder) {
    Json fallbacks = Json::object();
    if (sender_placeholder) fallbacks["sender"] = true;
    if (subject_placeholder) fallbacks["subject"] = true;
    record["uiFallbacks"] = std::move(fallbacks);
  }
  return record;
}

}  // namespace velmora::mail_mime
