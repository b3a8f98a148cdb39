/*
 * Maps an account's mailboxes to folder kinds and checks the mailbox names that go into IMAP
 * commands. map_account_folders reads a LIST answer in two passes: special-use attributes first,
 * then known last name parts. discover_account_folders feeds it from the live session.
 * read_remote_reference validates a stored record's remote fields, and select_message_folder
 * selects that mailbox and compares UIDVALIDITY before it returns the stored UID.
 */
#include "mail_engine/folders.hpp"

#include <array>
#include <utility>

#include "mail_store/record.hpp"
#include "support/ascii.hpp"
#include "support/utf8.hpp"
#include "ui_language/ui_language.hpp"

namespace velmora::mail_engine {

namespace {

// Wraps a bilingual text as a failure in the current UI language.
Failure text(BiText pair) { return fail(ui_language::text(pair)); }

bool is_noselect(const net::imap::ListEntry& entry) {
  for (const std::string& a : entry.attributes) {
    // The attribute is lowered first, so "\Noselect" and "\NOSELECT" both exclude the mailbox.
    if (ascii_lower(a) == "\\noselect") return true;
  }
  return false;
}

// Both \Archive and \All land on the archive kind. Keys are lowercase because attributes are
// lowered before the comparison.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSpecialUse{{
    {"\\sent", kSent},
    {"\\junk", kSpam},
    {"\\trash", kTrash},
    {"\\archive", kArchive},
    {"\\all", kArchive},
}};

// Matched against the lowered last name part only: "INBOX.Trash" gives "trash" and maps to the
// trash kind.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kNames{{
    {"sent", kSent},
    {"wyslane", kSent},
    {"wysłane", kSent},
    {"sent items", kSent},
    {"sent messages", kSent},
    {"kosz", kTrash},
    {"trash", kTrash},
    {"deleted items", kTrash},
    {"junk", kSpam},
    {"spam", kSpam},
    {"archive", kArchive},
    {"archives", kArchive},
    {"archiwum", kArchive},
}};

// The part of a name after its last "." or "/", whatever the server's
// hierarchy delimiter is.
std::string_view last_part(std::string_view name) {
  // For example, "Archive/2020" gives "2020", and "Spam" with no separator is returned whole.
  std::size_t cut = name.find_last_of("./");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

}  // namespace

FolderMap map_account_folders(const std::vector<net::imap::ListEntry>& mailboxes) {
  FolderMap map;
  // Seeded before both passes. The tables hold no inbox kind, so this entry is never replaced.
  map.emplace(std::string(kInbox), "INBOX");
  for (const auto& entry : mailboxes) {
    if (is_noselect(entry)) continue;
    for (const std::string& attribute : entry.attributes) {
      std::string lowered = ascii_lower(attribute);
      for (const auto& [attr, kind] : kSpecialUse) {
        // Assignment overwrites, so when two mailboxes carry the same attribute, the later one in
        // LIST order wins.
        if (lowered == attr) map[std::string(kind)] = entry.name;
      }
    }
  }
  // Second pass: emplace does not replace a kind already set by a special-use attribute or by an
  // earlier name match.
  for (const auto& entry : mailboxes) {
    if (is_noselect(entry)) continue;
    std::string part = ascii_lower(last_part(entry.name));
    for (const auto& [name, kind] : kNames) {
      if (part == name) map.emplace(std::string(kind), entry.name);  // keeps an earlier one
    }
  }
  return map;
}

Result<FolderMap> discover_account_folders(ImapSession& session) {
  auto mailboxes = net::imap::list(session.client(), "", "*");
  if (net::failed(mailboxes)) return text(texts::kFoldersUnavailable);
  return map_account_folders(std::get<0>(mailboxes));
}

Result<std::string> check_folder_name(std::string_view name) {
  // Rejects names over 2048 bytes or with a control character before quoting, so the quoted form
  // never carries those into a command.
  if (name.size() > 2048 || utf8::contains_control(name)) return text(texts::kInvalidFolderName);
  return net::imap::quote(name);
}

Result<RemoteReference> read_remote_reference(const json::Json& record) {
  auto remote = mail_store::RemoteRef::of(record).value_or(mail_store::RemoteRef());
  // A record without a readable `remote` becomes an empty reference and fails here as a missing
  // folder. The quoted result of check_folder_name is discarded; only its acceptance counts.
  if (!remote.mailbox || remote.mailbox->empty() || !check_folder_name(*remote.mailbox)) {
    return text(texts::kMissingFolder);
  }
  if (!remote.uid_validity) return text(texts::kMissingUidValidity);
  if (!remote.uid) return text(texts::kMissingUid);
  return RemoteReference{std::move(*remote.mailbox), *remote.uid_validity, *remote.uid};
}

Result<std::uint32_t> select_message_folder(ImapSession& session, const json::Json& record) {
  auto ref = read_remote_reference(record);
  if (!ref) return ref.failure();
  auto status = session.select(ref->mailbox);
  if (net::failed(status)) return text(texts::kFolderUnavailable);
  const auto& validity = std::get<0>(status).uid_validity;
  // A different or absent UIDVALIDITY means the stored UID may name another message, so the UID is
  // refused rather than used.
  if (!validity || *validity != ref->uid_validity) return text(texts::kFolderIdentifiersChanged);
  return ref->uid;
}

}  // namespace velmora::mail_engine
