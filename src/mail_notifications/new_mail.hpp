#pragma once
// New mail for the desktop notification: which messages of an Inbox count as
// new since the last check (the per-account watermark), the short popup entry
// of one message (PopupMessage) and the rules that clean, merge and trim lists
// of such entries.
//
// The synchronisation calls check_notification_watermarks for each folder it
// has just synchronised and writes the merged summary into its JSON answer;
// whoever holds such an answer turns it back into a summary with
// take_new_mail_summary and hands it to the notifier (notify_new_mail).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_store/database.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::core {
class App;
}

namespace velmora::mail_notifications {

using json::Json;
using json::OrderedJson;

namespace texts {
inline constexpr BiText kUnknownSender{"Nieznany nadawca", "Unknown sender"};
inline constexpr BiText kNoSubject{"(bez tematu)", "(no subject)"};
}  // namespace texts

// One entry of the new-mail popup.
struct PopupMessage {
  std::string id;                     // stored record id; empty when unusable
  std::string sender;                 // 1..96 UTF-16 units once normalised
  std::string email;                  // 0..254 UTF-16 units
  std::string subject;                // 1..180 UTF-16 units
  std::string time;                   // "HH:MM", local time of day
  bool contact = false;               // the sender is in the address book
  std::optional<std::string> avatar;  // an image data: URL
  friend bool operator==(const PopupMessage&, const PopupMessage&) = default;
};

// The new mail of one check, one synchronisation or one merge.
struct NewMailSummary {
  std::vector<PopupMessage> messages;  // at most 3 once finalised
  std::optional<PopupMessage> newest;
  std::uint64_t count = 0;  // may exceed the entries
};

// Lengths are counted in UTF-16 code units. Separators (controls, white space)
// collapse to one space between kept characters, invisible formatting
// characters vanish, and the text ends before the character that would pass
// the limit.
std::string clean_popup_text(std::string_view text, std::size_t limit);

PopupMessage normalize_popup_message(PopupMessage entry);

// An entry from a stored record's payload (placeholders honoured), normalised.
PopupMessage popup_message_from_payload(const Json& payload, std::optional<std::string> avatar);

// Normalised, contacts first, no repeated id or sender, at most 3.
std::vector<PopupMessage> finalize_popup_list(std::vector<PopupMessage> entries);

// "id","sender","email","subject","time","contact" and "avatar" (left out
// when none), in this order.
OrderedJson popup_message_to_value(const PopupMessage& entry);
std::string serialize_popup_message(const PopupMessage& entry);

// An object with keys among the seven (five required strings, an optional
// boolean, an optional string or null), or an array of 5 to 7 values in key
// order; anything else is none. Not normalised.
std::optional<PopupMessage> popup_message_from_value(const Json& value);

// The summary a synchronisation's answer carries ("newCount", "newMessage",
// "newMessages"); never fails: what does not fit gives the empty summary or no
// entry.
NewMailSummary take_new_mail_summary(const Json& result);

// Adds `from` to `into` (counts saturate at 2^64-1); a summary with count 0
// changes nothing else.
void merge_popup_messages(NewMailSummary& into, NewMailSummary from);

// The new mail of one synchronised folder. Only an Inbox (named "inbox" in
// any ASCII letter case) is checked; other folders give the empty summary
// and touch nothing. The first check of a mailbox, and the first after its
// UIDVALIDITY changed, only seeds the watermark. `server_uids` and
// `unseen_uids` are sorted ascending without repeats. Runs on the caller's
// connection and reads "contacts.json" beside the database file without any
// lock. Fails only with the database texts.
Result<NewMailSummary> check_notification_watermarks(mail_store::Connection& db,
                                                     std::string_view account,
                                                     std::string_view mailbox,
                                                     std::uint32_t validity,
                                                     const std::vector<std::uint32_t>& server_uids,
                                                     const std::vector<std::uint32_t>& unseen_uids);

// Where new mail goes: the desktop shell registers its delivery (the popup
// and the sound) as a shared state of the App. Without one, new mail is only
// counted in the answers.
struct NewMailDelivery {
  std::function<void(NewMailSummary)> deliver;
};

// Hands a summary to the registered delivery; a summary with count 0 is
// ignored.
void notify_new_mail(core::App& app, NewMailSummary summary);

}  // namespace velmora::mail_notifications
