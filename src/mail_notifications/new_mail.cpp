/*
 * Decides which inbox messages count as new mail and turns them into popup summaries. Unseen
 * server UIDs are compared against a watermark stored per account and mailbox. UIDs that reached
 * the inbox through the program's own moves are skipped. Popup entries are built from stored
 * message records, using names from a contacts file next to the database and cached sender
 * avatars. The watermark is then advanced. Every entry list passes through normalize_popup_message
 * and finalize_popup_list, which bound text lengths, fill placeholders, put contacts first, and
 * keep at most three entries with distinct ids and senders. Summaries can also be read from a JSON
 * result, merged, and handed to the NewMailDelivery callback kept in the app state.
 */
#include "mail_notifications/new_mail.hpp"

#include <glib.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/app.hpp"
#include "mail_resources/remote_image.hpp"
#include "mail_resources/sender_avatar.hpp"
#include "mail_store/store.hpp"
#include "support/ascii.hpp"
#include "support/atomic_file.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_notifications {

namespace {

// The id limit is measured in bytes. The email, sender and subject limits are passed to
// clean_popup_text, which counts UTF-16 code units.
constexpr std::size_t kIdLimitBytes = 256;
constexpr std::size_t kEmailLimit = 254;
constexpr std::size_t kSenderLimit = 96;
constexpr std::size_t kSubjectLimit = 180;
constexpr std::size_t kMaxEntries = 3;
// Cap on the contacts file size: 2,097,152 bytes = 2 × 1024 × 1024.
constexpr std::size_t kContactsFileLimit = 2'097'152;

constexpr std::string_view kReadWatermark =
    "SELECT validity,uid FROM notification_watermarks WHERE account=?1 AND mailbox=?2";
// Upsert keyed by (account, mailbox). A later write replaces both the validity and the uid.
constexpr std::string_view kWriteWatermark =
    "INSERT INTO notification_watermarks VALUES(?1,?2,?3,?4) ON CONFLICT(account,mailbox) DO "
    "UPDATE SET validity=excluded.validity,uid=excluded.uid";

// Invisible formatting characters: dropped from texts, refused in ids.
bool invisible(char32_t cp) {
  // Zero-width and bidirectional-control code points, the word joiner and isolate range, and the
  // byte-order mark.
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

bool separator(char32_t cp) {
  // Covers every code point up to and including the space, plus controls and Unicode white space.
  // clean_popup_text collapses a run of these into one space.
  return cp <= 0x20 || utf8::is_control(cp) || utf8::is_white_space(cp);
}

// The text is sanitized first so g_utf8_strdown gets valid UTF-8. If lowering fails, the sanitized
// text is returned unlowered.
std::string unicode_lower(std::string_view text) {
  std::string valid = utf8::sanitize(text);
  gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  if (!lowered) return valid;
  std::string out(lowered);
  g_free(lowered);
  return out;
}

std::string trimmed(std::string_view text) { return std::string(utf8::trim(text)); }

// Key for removing duplicate senders: the lower-cased email, or the sender name when the email is
// empty. Two entries without an address but with the same display name therefore count as one
// sender.
std::string sender_key(const PopupMessage& entry) {
  return unicode_lower(entry.email.empty() ? entry.sender : entry.email);
}

// Accepts only "HH:MM" with hour 00–23 and minute 00–59, so "24:00" or "9:05" fail.
bool valid_time(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() != 5 || t[2] != ':' || !digit(t[0]) || !digit(t[1]) || !digit(t[3]) ||
      !digit(t[4])) {
    return false;
  }
  int hour = (t[0] - '0') * 10 + (t[1] - '0');
  int minute = (t[3] - '0') * 10 + (t[4] - '0');
  return hour <= 23 && minute <= 59;
}

// Falls back to "00:00" when the local time or formatting fails. The 8-byte buffer holds the five
// characters and the terminator.
std::string local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return "00:00";
  char buffer[8];
  if (std::strftime(buffer, sizeof buffer, "%H:%M", &local) != 5) return "00:00";
  return buffer;
}

// An empty id passes. Too long or unsafe ids are cleared rather than rejected by
// normalize_popup_message, and finalize_popup_list does not compare empty ids for duplicates.
bool usable_id(std::string_view id) {
  if (id.size() > kIdLimitBytes) return false;
  std::size_t pos = 0;
  while (pos < id.size()) {
    char32_t cp = utf8::next(id, pos);
    if (utf8::is_white_space(cp) || utf8::is_control(cp) || invisible(cp)) return false;
  }
  return true;
}

std::string string_member(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// True only when `uiFallbacks.<key>` exists and is the boolean true.
bool fallback_flag(const Json& payload, std::string_view key) {
  const Json* fallbacks = json::member(payload, "uiFallbacks");
  const Json* flag = fallbacks ? json::member(*fallbacks, key) : nullptr;
  return flag && flag->is_boolean() && flag->get<bool>();
}

// Accepts unsigned values and non-negative signed integers. Floating-point numbers, negatives and
// missing values give nullopt.
std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  std::int64_t v = value->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// ---- contacts

using ContactNames = std::unordered_map<std::string, std::string>;

// Sender names from the address book beside the database. Any problem with
// the file leaves the map empty.
ContactNames read_contact_names(mail_store::Connection& db) {
  ContactNames names;
  const char* file = sqlite3_db_filename(db.handle(), "main");
  // A database with no file name, such as an in-memory one, has no contacts file.
  if (!file || !*file) return names;
  std::filesystem::path contacts = std::filesystem::path(file).parent_path() / "contacts.json";
  std::string text;
  // A truthy result from read_file_limited is treated as failure, as is a file above the size cap.
  if (read_file_limited(contacts, kContactsFileLimit, text)) return names;
  auto parsed = json::parse_strict(text);
  const Json* list = std::get_if<Json>(&parsed);
  if (!list || !list->is_array()) return names;
  for (const Json& element : *list) {
    const Json* email = json::member(element, "email");
    if (!email || !email->is_string()) continue;
    std::string address = trimmed(email->get_ref<const std::string&>());
    // Entries with an empty address, or an address without '@', are ignored.
    if (address.empty() || address.find('@') == std::string::npos) continue;
    bool clean = true;
    std::size_t pos = 0;
    while (pos < address.size()) {
      char32_t cp = utf8::next(address, pos);
      if (utf8::is_white_space(cp) || utf8::is_control(cp)) {
        clean = false;
        break;
      }
    }
    if (!clean) continue;
    // Keys are lower-cased addresses. emplace keeps the first name for a repeated address, and a
    // missing name is stored as an empty string.
    names.emplace(unicode_lower(address), string_member(element, "name"));
  }
  return names;
}

// ---- reading entries

template <class Value>
std::optional<PopupMessage> entry_from_fields(const Value* id, const Value* sender,
                                              const Value* email, const Value* subject,
                                              const Value* time, const Value* contact,
                                              const Value* avatar) {
  // id, sender, email, subject and time must all be strings. contact may be absent but must be a
  // boolean if present, and avatar may be absent or null, or else a string.
  for (const Value* text : {id, sender, email, subject, time}) {
    if (!text || !text->is_string()) return std::nullopt;
  }
  PopupMessage entry;
  entry.id = id->template get<std::string>();
  entry.sender = sender->template get<std::string>();
  entry.email = email->template get<std::string>();
  entry.subject = subject->template get<std::string>();
  entry.time = time->template get<std::string>();
  if (contact) {
    if (!contact->is_boolean()) return std::nullopt;
    entry.contact = contact->template get<bool>();
  }
  if (avatar && !avatar->is_null()) {
    if (!avatar->is_string()) return std::nullopt;
    entry.avatar = avatar->template get<std::string>();
  }
  return entry;
}

}  // namespace

// ---------------------------------------------------------------- texts

std::string clean_popup_text(std::string_view text, std::size_t limit) {
  // Drops invisible code points, turns separator runs into one space, and drops leading ones.
  // Characters above U+FFFF count as two units. Copying stops at the first character that does not
  // fit, and a trailing space is removed. Example: "Hi there" with limit 3 gives H, i, space
  // (count 3), then 't' would need 4, so the result "Hi " is cut to "Hi".
  std::string out;
  std::size_t count = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = utf8::next(text, pos);
    if (invisible(cp)) continue;
    if (separator(cp)) {
      if (!out.empty()) pending_space = true;
      continue;
    }
    if (pending_space) {
      // The pending space is written only while room remains, and it may end up trailing when the
      // next character does not fit.
      if (count < limit) {
        out += ' ';
        ++count;
      }
      pending_space = false;
    }
    std::size_t units = cp > 0xFFFF ? 2 : 1;
    if (count + units > limit) break;
    utf8::append(out, cp);
    count += units;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Fills every field with something displayable. A bad id is cleared. An empty sender falls back to
// the email recut to the sender limit, or to the unknown-sender text. An empty subject gets the
// no-subject text, and an invalid time gets the current local time. An avatar is kept only if
// image_data_url accepts it.
PopupMessage normalize_popup_message(PopupMessage entry) {
  if (!usable_id(entry.id)) entry.id.clear();
  entry.email = clean_popup_text(entry.email, kEmailLimit);
  entry.sender = clean_popup_text(entry.sender, kSenderLimit);
  if (entry.sender.empty()) {
    entry.sender = entry.email.empty() ? ui_language::text(texts::kUnknownSender)
                                       : clean_popup_text(entry.email, kSenderLimit);
  }
  entry.subject = clean_popup_text(entry.subject, kSubjectLimit);
  if (entry.subject.empty()) entry.subject = ui_language::text(texts::kNoSubject);
  if (!valid_time(entry.time)) entry.time = local_time_now();
  if (entry.avatar && !mail_resources::image_data_url(*entry.avatar)) entry.avatar.reset();
  return entry;
}

// When the record's `uiFallbacks` marks sender or subject, the localized placeholder replaces the
// stored text. Entries built here start as non-contacts.
PopupMessage popup_message_from_payload(const Json& payload, std::optional<std::string> avatar) {
  PopupMessage entry;
  entry.sender = fallback_flag(payload, "sender") ? ui_language::text(texts::kUnknownSender)
                                                  : string_member(payload, "sender");
  entry.subject = fallback_flag(payload, "subject") ? ui_language::text(texts::kNoSubject)
                                                    : string_member(payload, "subject");
  entry.id = string_member(payload, "id");
  entry.email = string_member(payload, "email");
  entry.time = string_member(payload, "time");
  entry.contact = false;
  entry.avatar = std::move(avatar);
  return normalize_popup_message(std::move(entry));
}

// stable_partition puts contacts first while keeping the order inside each group. Then the first
// three entries are kept whose non-empty id and whose sender key have not been seen earlier in the
// list.
std::vector<PopupMessage> finalize_popup_list(std::vector<PopupMessage> entries) {
  for (PopupMessage& entry : entries) entry = normalize_popup_message(std::move(entry));
  std::stable_partition(entries.begin(), entries.end(),
                        [](const PopupMessage& e) { return e.contact; });
  std::vector<PopupMessage> out;
  std::set<std::string> ids;
  std::set<std::string> senders;
  for (PopupMessage& entry : entries) {
    if (out.size() >= kMaxEntries) break;
    if (!entry.id.empty() && !ids.insert(entry.id).second) continue;
    if (!senders.insert(sender_key(entry)).second) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

// ---------------------------------------------------------------- JSON forms

OrderedJson popup_message_to_value(const PopupMessage& entry) {
  // OrderedJson keeps this key order in the serialized form. avatar is written only when present.
  OrderedJson out = OrderedJson::object();
  out["id"] = entry.id;
  out["sender"] = entry.sender;
  out["email"] = entry.email;
  out["subject"] = entry.subject;
  out["time"] = entry.time;
  out["contact"] = entry.contact;
  if (entry.avatar) out["avatar"] = *entry.avatar;
  return out;
}

std::string serialize_popup_message(const PopupMessage& entry) {
  return json::write_ordered(popup_message_to_value(entry));
}

// Two forms are accepted. An object with any key outside kKeys is rejected whole. An array of 5 to
// 7 elements is read by position in kKeys order, with contact and avatar optional.
std::optional<PopupMessage> popup_message_from_value(const Json& value) {
  static constexpr std::string_view kKeys[] = {"id",   "sender",  "email", "subject",
                                               "time", "contact", "avatar"};
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
        return std::nullopt;
      }
    }
    auto get = [&](std::string_view key) { return json::member(value, key); };
    return entry_from_fields(get("id"), get("sender"), get("email"), get("subject"), get("time"),
                             get("contact"), get("avatar"));
  }
  if (value.is_array()) {
    if (value.size() < 5 || value.size() > 7) return std::nullopt;
    auto at = [&](std::size_t i) { return i < value.size() ? &value[i] : nullptr; };
    return entry_from_fields(at(0), at(1), at(2), at(3), at(4), at(5), at(6));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- summaries

NewMailSummary take_new_mail_summary(const Json& result) {
  // newCount must be a positive integer, otherwise the result is an empty summary even if messages
  // are listed. The newest entry is also added to the list, where finalize_popup_list may drop it
  // as a duplicate.
  NewMailSummary summary;
  auto count = non_negative_integer(json::member(result, "newCount"));
  if (!count || *count == 0) return summary;
  if (const Json* newest = json::member(result, "newMessage")) {
    if (auto entry = popup_message_from_value(*newest)) {
      summary.newest = normalize_popup_message(std::move(*entry));
    }
  }
  std::vector<PopupMessage> entries;
  if (const Json* list = json::member(result, "newMessages"); list && list->is_array()) {
    for (const Json& element : *list) {
      if (auto entry = popup_message_from_value(element)) entries.push_back(std::move(*entry));
    }
  }
  if (summary.newest) entries.push_back(*summary.newest);
  summary.messages = finalize_popup_list(std::move(entries));
  summary.count = *count;
  return summary;
}

// The count saturates at the uint64 maximum: into.count = max−1 plus 5 gives max. A zero-count
// `from` leaves newest and messages untouched. Entries from `from` go first, so
// finalize_popup_list keeps them over duplicates already in `into`.
void merge_popup_messages(NewMailSummary& into, NewMailSummary from) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  into.count = from.count > kMax - into.count ? kMax : into.count + from.count;
  if (from.count == 0) return;
  if (from.newest) into.newest = std::move(from.newest);
  std::vector<PopupMessage> entries = std::move(from.messages);
  entries.insert(entries.end(), std::make_move_iterator(into.messages.begin()),
                 std::make_move_iterator(into.messages.end()));
  into.messages = finalize_popup_list(std::move(entries));
}

// ---------------------------------------------------------------- the check

Result<NewMailSummary> check_notification_watermarks(
    mail_store::Connection& db, std::string_view account, std::string_view mailbox,
    std::uint32_t validity, const std::vector<std::uint32_t>& server_uids,
    const std::vector<std::uint32_t>& unseen_uids) {
  NewMailSummary summary;
  // Only the inbox, compared ASCII case-insensitively, is checked. Other mailboxes get an empty
  // summary and their watermark is neither read nor written.
  if (!ascii_iequals(mailbox, "inbox")) return summary;

  ContactNames contacts = read_contact_names(db);

  // The watermark.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> stored;  // validity, uid
  {
    auto read = mail_store::Statement::prepare(db, kReadWatermark);
    if (!read) return mail_store::mail_store_error();
    read->bind_text(1, account).bind_text(2, mailbox);
    switch (read->step()) {
      case mail_store::Statement::Step::error:
        return mail_store::mail_store_error();
      case mail_store::Statement::Step::done:
        break;
      case mail_store::Statement::Step::row: {
        auto v = read->column_int(0);
        auto u = read->column_int(1);
        constexpr std::int64_t kMax32 = 0xFFFF'FFFFll;
        // A stored value that is not an integer, or lies outside 0..2^32−1, is reported as a store
        // error.
        if (!v || !u || *v < 0 || *v > kMax32 || *u < 0 || *u > kMax32) {
          return mail_store::mail_store_error();
        }
        stored.emplace(static_cast<std::uint32_t>(*v), static_cast<std::uint32_t>(*u));
      }
    }
  }

  // server_uids and unseen_uids must be sorted ascending: set_intersection needs this, and back()
  // is taken as the highest UID.
  const std::uint32_t highest = server_uids.empty() ? 0 : server_uids.back();
  // With no stored watermark, or a changed UIDVALIDITY, there are no candidates. The first check
  // of a generation only records the watermark.
  const bool same_generation = stored && stored->first == validity;

  // Candidates: unseen server UIDs above the watermark, highest first.
  std::vector<std::uint32_t> candidates;
  if (same_generation) {
    std::set_intersection(server_uids.begin(), server_uids.end(), unseen_uids.begin(),
                          unseen_uids.end(), std::back_inserter(candidates));
    // Example: watermark uid 10 and intersection {8, 11, 12} give {11, 12}, reversed to {12, 11}.
    std::erase_if(candidates, [&](std::uint32_t uid) { return uid <= stored->second; });
    std::reverse(candidates.begin(), candidates.end());
  }

  // Messages that arrived here through a move made in this program are not
  // new mail.
  std::vector<std::uint32_t> remaining;
  // A candidate is excluded only when its stored record's localMove names this mailbox
  // (case-insensitive), this UIDVALIDITY and this same UID. A UID without a stored record stays
  // in.
  for (std::uint32_t uid : candidates) {
    auto found = mail_store::find_message_by_remote(db, account, mailbox, validity, uid);
    if (!found) return found.failure();
    bool moved_here = false;
    if (*found) {
      const Json* move = json::member(**found, "localMove");
      if (move && move->is_object()) {
        const Json* box = json::member(*move, "mailbox");
        auto v = non_negative_integer(json::member(*move, "uidValidity"));
        auto u = non_negative_integer(json::member(*move, "uid"));
        moved_here = box && box->is_string() &&
                     ascii_iequals(box->get_ref<const std::string&>(), mailbox) && v &&
                     *v == validity && u && *u == uid;
      }
    }
    if (!moved_here) remaining.push_back(uid);
  }
  // The count includes remaining UIDs that have no stored record, although only stored records can
  // become entries.
  summary.count = remaining.size();

  // Entries: up to three contacts and three others, one per sender.
  std::vector<PopupMessage> from_contacts;
  std::vector<PopupMessage> from_others;
  std::set<std::string> senders;
  for (std::uint32_t uid : remaining) {
    auto found = mail_store::find_message_by_remote(db, account, mailbox, validity, uid);
    if (!found) return found.failure();
    if (!*found) continue;
    const Json& payload = **found;
    const Json* unread = json::member(payload, "unread");
    const Json* folder = json::member(payload, "folder");
    // Only records with unread exactly true and folder exactly "inbox" become entries.
    if (!unread || !unread->is_boolean() || !unread->get<bool>()) continue;
    if (!folder || !folder->is_string() || folder->get_ref<const std::string&>() != "inbox") {
      continue;
    }
    PopupMessage entry = popup_message_from_payload(payload, std::nullopt);
    const std::string address = trimmed(string_member(payload, "email"));
    // Contacts are matched on the trimmed, lower-cased email. A non-empty contact name replaces
    // the sender and is re-normalized, while an empty name still marks the entry as a contact.
    if (auto contact = contacts.find(unicode_lower(address)); contact != contacts.end()) {
      entry.contact = true;
      std::string name = trimmed(contact->second);
      if (!name.empty()) {
        entry.sender = name;
        entry = normalize_popup_message(std::move(entry));
      }
    }
    std::string key = sender_key(entry);
    std::vector<PopupMessage>& list = entry.contact ? from_contacts : from_others;
    // An entry is added when its group has room and its sender is new across both groups. Avatars
    // are looked up only for entries that are added or become newest.
    const bool add = list.size() < kMaxEntries && !senders.count(key);
    if (add || !summary.newest) {
      entry.avatar = mail_resources::cached_sender_avatar(db, address);
    }
    // newest is the first usable entry in highest-UID order, even when it is not added to a list.
    if (!summary.newest) summary.newest = entry;
    if (add) {
      senders.insert(key);
      list.push_back(std::move(entry));
    }
    // Stops once three contacts are collected. Others may still be fewer than three.
    if (from_contacts.size() >= kMaxEntries) break;
  }

  // The watermark moves to the highest server UID, never back within one
  // generation of the mailbox.
  const std::uint32_t new_uid =
      same_generation && stored->second >= highest ? stored->second : highest;
  auto write = mail_store::Statement::prepare(db, kWriteWatermark);
  if (!write) return mail_store::mail_store_error();
  // The watermark is written even when nothing is new. An earlier failure returns before this
  // point, leaving the watermark unchanged.
  write->bind_text(1, account).bind_text(2, mailbox).bind_int(3, validity).bind_int(4, new_uid);
  if (!write->run()) return mail_store::mail_store_error();

  from_contacts.insert(from_contacts.end(), std::make_move_iterator(from_others.begin()),
                       std::make_move_iterator(from_others.end()));
  // Contacts are placed before others, and finalize_popup_list keeps at most three of the combined
  // list.
  summary.messages = finalize_popup_list(std::move(from_contacts));
  return summary;
}

// ---------------------------------------------------------------- plumbing

void notify_new_mail(core::App& app, NewMailSummary summary) {
  // Summaries with a zero count are dropped, as is any summary when no delivery state or callback
  // is set.
  if (summary.count == 0) return;
  NewMailDelivery* delivery = app.try_state<NewMailDelivery>();
  if (delivery && delivery->deliver) delivery->deliver(std::move(summary));
}

}  // namespace velmora::mail_notifications
