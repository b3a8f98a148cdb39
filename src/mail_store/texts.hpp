/*
 * Holds every user-facing text of the mail store as constant BiText values, each a Polish/English
 * pair. `failure` turns a text into a Failure through `say`, which picks one half. The language is
 * therefore fixed when the failure is created, not when it is shown. Each constant names one
 * distinct condition, so a caller chooses its message by which check failed.
 */
#pragma once
// The user-facing texts of the mail store, as Polish/English pairs. A failure
// picks its half by the language flag at the moment it is produced.

#include "support/text.hpp"

namespace velmora::mail_store {

namespace texts {

inline constexpr BiText database{"Nie udało się odczytać lub zapisać lokalnej bazy poczty.",
                                 "Could not read or write the local mail database."};
inline constexpr BiText locate_directory{"Nie udało się odnaleźć katalogu poczty.",
                                         "Could not locate the mail directory."};
inline constexpr BiText create_directory{"Nie można utworzyć katalogu poczty.",
                                         "Cannot create the mail directory."};

// Used by read_message_payload when the row is missing, cannot be prepared or read, or is not
// UTF-8.
inline constexpr BiText message_unavailable{
    "Wiadomość nie jest już dostępna. Odśwież skrzynkę.",
    "This message is no longer available. Refresh the mailbox."};
// Reported wherever a stored payload is not JSON, including during snapshot and folder reads.
inline constexpr BiText invalid_message_data{"Nieprawidłowy zapis wiadomości.",
                                             "Invalid saved message data."};
// Used by the upsert functions when the record lacks a string id. The next text covers a missing
// string account.
inline constexpr BiText missing_message_id{"Brak identyfikatora wiadomości.",
                                           "Missing message ID."};
inline constexpr BiText missing_message_account{"Brak konta wiadomości.",
                                                "Missing message account."};
// Used only when serialising a record throws even though its id and account are valid.
inline constexpr BiText cannot_save_message{"Nie udało się zapisać wiadomości.",
                                            "Could not save the message."};
// Used by read_account_setup when the account row is missing or its setup is not readable UTF-8
// text.
inline constexpr BiText account_not_connected{"Konto nie jest połączone. Otwórz Dodaj konto.",
                                              "The account is not connected. Open Add account."};
// Used when a connected account's stored setup fails to parse. The next text reports the same
// condition while a snapshot reads its accounts.
inline constexpr BiText invalid_connected_settings{"Nieprawidłowe ustawienia połączonego konta.",
                                                   "Invalid settings for the connected account."};
inline constexpr BiText invalid_account_settings{"Nieprawidłowe ustawienia konta.",
                                                 "Invalid account settings."};

inline constexpr BiText too_many_drafts{"Zbyt wiele szkiców do przeniesienia.",
                                        "Too many drafts to migrate."};
inline constexpr BiText invalid_draft{"Nieprawidłowy szkic.", "Invalid draft."};

inline constexpr BiText missing_draft_id{"Brak identyfikatora szkicu.", "Missing draft ID."};
inline constexpr BiText missing_draft_account{"Brak konta szkicu.", "Missing draft account."};
inline constexpr BiText draft_deleted{"Ten szkic został już usunięty. Utwórz nową wiadomość.",
                                      "This draft has already been deleted. Create a new message."};
inline constexpr BiText draft_being_sent{
    "Ten szkic jest już wysyłany lub wysłany. Sprawdź wynik wysyłki przed zmianą wiadomości.",
    "This draft is already being sent or has been sent. Check the result before changing the "
    "message."};
inline constexpr BiText invalid_local_draft{"Nieprawidłowy zapis lokalnego szkicu.",
                                            "Invalid saved local draft."};
inline constexpr BiText invalid_saved_draft{"Nieprawidłowy zapis szkicu.", "Invalid saved draft."};
inline constexpr BiText draft_in_trash{"Ten szkic jest w Koszu. Najpierw przywróć go do Szkiców.",
                                       "This draft is in Trash. Restore it to Drafts first."};
inline constexpr BiText not_editable_draft{"Ta wiadomość nie jest edytowalnym lokalnym szkicem.",
                                           "This message is not an editable local draft."};
inline constexpr BiText cannot_recreate_draft{
    "Nie można odtworzyć tej wiadomości jako nowego szkicu.",
    "Cannot recreate this message as a new draft."};

}  // namespace texts

// The text in the current interface language.
std::string say(const BiText& text);
// The text is resolved here, at construction, so the language in force at that moment decides the
// message.
inline Failure failure(const BiText& text) { return Failure{say(text)}; }

}  // namespace velmora::mail_store
