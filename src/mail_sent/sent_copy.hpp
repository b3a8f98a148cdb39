#pragma once
// The Sent copy of an accepted message and the delivery warning.
//
// SMTP delivers but does not file: after acceptance the very bytes that were
// submitted are appended to the account's Sent folder, unless a message with
// the same Message-ID is already there (a provider that files by itself, or an
// earlier attempt). The sent record carries a delivery warning from the moment
// of acceptance until the copy is known to be filed, so a copy that never got
// filed (a failure, or the program stopping in between) is always shown.

#include <string_view>

#include "mail_engine/imap_session.hpp"
#include "mail_store/database.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::mail_sent {

namespace texts {
inline constexpr BiText kMissingSentFolder{"Brak folderu Wysłane.", "Missing Sent folder."};
inline constexpr BiText kCannotCheckSentCopy{"Nie można sprawdzić kopii w Wysłanych.",
                                             "Cannot check the copy in Sent."};
inline constexpr BiText kCannotSaveSentCopy{"Nie udało się zapisać kopii w Wysłanych.",
                                            "Could not save a copy in Sent."};
}  // namespace texts

// Stored in the record in both interface languages; the interface shows its
// own text for the code.
inline constexpr std::string_view kDeliveryWarningText =
    "SMTP przyjął wiadomość. Nie udało się zapisać kopii w folderze Wysłane na serwerze; lokalna "
    "kopia jest zachowana.";
inline constexpr std::string_view kDeliveryWarningCode = "smtp_copy_failed";

// Sets `deliveryWarning` and `deliveryWarningCode` on a record in memory.
void set_delivery_warning(json::Json& record);

// Signs in over IMAP, finds the Sent folder, searches it for the Message-ID and
// appends the message with \Seen when it is not there yet.
Status append_sent_copy(const mail_account::MailSetup& setup, std::string_view password,
                        std::string_view message_id, std::string_view message,
                        const mail_engine::ConnectOptions& options = {});

// Sets the warning on the in-memory record and on the stored record of the same
// id (other keys of the stored record kept), in one immediate transaction; the
// in-memory record then becomes the stored one.
Status store_delivery_warning(mail_store::Connection& db, json::Json& sent_record);

// Removes the warning of code "smtp_copy_failed" from the stored record of the
// same id once the copy is filed; a record without it, or with another code, is
// left as it is. The in-memory record becomes the stored one.
Status clear_delivery_warning(mail_store::Connection& db, json::Json& sent_record);

}  // namespace velmora::mail_sent
