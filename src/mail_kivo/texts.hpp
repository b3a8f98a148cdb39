/*
 * Gives every user-facing sentence of the Kivo export a fixed Polish and English form as
 * compile-time BiText constants, so no text is built at run time. Comments group them by stage:
 * checking the caller and the request, reading the message and its attachments, the export body,
 * the export command, and discovery with the attachment options. Polish comes first in every pair
 * and English second. Some sentences repeat numbers written into them by hand, so those sentences
 * must change together with the constants they quote.
 */
#pragma once
// The user texts of the vault export, as Polish/English pairs; each failure
// picks its half by the language flag when it is produced.

#include "support/text.hpp"

namespace velmora::mail_kivo::texts {

// Who calls, and with what.
inline constexpr BiText kCannotVerifySource{"Nie można sprawdzić źródła operacji.",
                                            "Cannot verify the action source."};
// Names both conditions that the window check applies, a main window and a local one, so one text
// covers a failure of either.
inline constexpr BiText kMainLocalWindowOnly{
    "Eksport do Kivo jest dostępny tylko w głównym, lokalnym oknie Velmory.",
    "Export to Kivo is only available in Velmora's main local window."};
// Covers any request id that parse_export_request_id turns down, whatever the cause.
inline constexpr BiText kInvalidExportId{"Niepoprawny identyfikator eksportu.",
                                         "Invalid export identifier."};
// The range 1 to 100 is written into both halves by hand. It matches kMaxChosenAttachments, so a
// change to that constant needs this text changed too.
inline constexpr BiText kSelectAttachments{"Wybierz od 1 do 100 różnych załączników.",
                                           "Select 1 to 100 different attachments."};

// Reading the message and its attachments.
inline constexpr BiText kMissingAccount{"Brak konta wiadomości.",
                                        "The message's account is missing."};
// 25 MiB is 25 × 1024 × 1024 = 26,214,400 bytes, the value of kMaxOriginalMessageBytes. The text
// does not follow that constant on its own, so change both together.
inline constexpr BiText kMessageOver25MiB{"Wiadomość przekracza limit 25 MiB.",
                                          "The message exceeds the 25 MiB limit."};
// A general failure to fetch the original, kept apart from kMovedOrDeleted, which tells the user
// to refresh instead.
inline constexpr BiText kCannotRetrieveOriginal{"Nie można pobrać oryginalnej wiadomości do Kivo.",
                                                "Cannot retrieve the original message for Kivo."};
inline constexpr BiText kMovedOrDeleted{
    "Wiadomość została przeniesiona lub usunięta. Odśwież skrzynkę.",
    "The message was moved or deleted. Refresh your mailbox."};
// Means the attachment data is absent, unlike kInvalidAttachmentData, which means data is present
// but cannot be decoded.
inline constexpr BiText kAttachmentDataMissing{"Brak pobranych bajtów załącznika.",
                                               "The downloaded attachment data is missing."};
inline constexpr BiText kInvalidAttachmentData{"Niepoprawne dane załącznika.",
                                               "Invalid attachment data."};
// For a case where a size overrun cannot be told apart from a bad format, so it names both.
inline constexpr BiText kAttachmentFormat{
    "Załącznik przekracza limit sejfu albo ma niepoprawny format.",
    "The attachment exceeds the vault limit or has an invalid format."};
// For a plain size overrun. It also tells the user that nothing was lost on the mail side.
inline constexpr BiText kAttachmentOverLimit{
    "Załącznik przekracza limit sejfu. Oryginał pozostaje w poczcie.",
    "The attachment exceeds the vault limit. The original remains in your mailbox."};

// The export body.
inline constexpr BiText kVaultNotConnected{
    "Sejf nie jest połączony. Włącz połączenie z Velmorą w Kivo.",
    "The vault is not connected. Enable the Velmora connection in Kivo."};
// The next three are short labels with no full stop, unlike the full sentences around them.
inline constexpr BiText kPreviousExport{"Poprzedni eksport", "Previous export"};
inline constexpr BiText kFile{"Plik", "File"};
inline constexpr BiText kAttachment{"Załącznik", "Attachment"};
// Speaks of the connected vault's limit, not the 25 MiB message limit covered by
// kMessageOver25MiB.
inline constexpr BiText kMessageOverVaultLimit{
    "Wiadomość przekracza limit połączonego sejfu. Oryginał pozostaje w poczcie.",
    "The message exceeds the connected vault's limit. The original remains in your mailbox."};
inline constexpr BiText kNoAttachments{"Brak załączników.", "There are no attachments."};
// Asks the user to choose again rather than retry, because the indices chosen earlier may no
// longer point at the same files.
inline constexpr BiText kAttachmentListChanged{
    "Lista załączników zmieniła się. Wybierz pliki ponownie.",
    "The attachment list changed. Select the files again."};
// Reports a resume that was not confirmed; kUnsupportedState sends the user to Kivo instead.
inline constexpr BiText kResumeNotConfirmed{"Nie potwierdzono wznowienia przesyłki.",
                                            "Resuming the transfer was not confirmed."};
inline constexpr BiText kUnsupportedState{"Nieobsługiwany stan przesyłki. Sprawdź ją w Kivo.",
                                          "Unsupported transfer state. Check it in Kivo."};

// The export command.
inline constexpr BiText kQuitting{"Velmora kończy pracę. Nie rozpoczęto eksportu do Kivo.",
                                  "Velmora is quitting. Export to Kivo was not started."};
// Tells the user to wait, not to retry.
inline constexpr BiText kAlreadyRunning{
    "Trwa już eksport do Kivo. Poczekaj na jego zakończenie.",
    "An export to Kivo is already running. Wait for it to finish."};
inline constexpr BiText kCannotVerifySelection{"Nie można sprawdzić wyboru eksportu.",
                                               "Cannot verify the export selection."};
inline constexpr BiText kCannotCheckRetry{"Nie można sprawdzić ponowienia eksportu.",
                                          "Cannot check the export retry."};
// Covers a retry that keeps the request id but changes the selection. derive_deposit_id depends
// only on the request id and the file index, so the same id with other files would name other
// deposits.
inline constexpr BiText kOtherExport{
    "Ten identyfikator dotyczy innego eksportu. Zachowaj poprzedni wybór przy ponowieniu.",
    "This identifier belongs to another export. Keep your previous selection when retrying."};
// Tells the user to restart Velmora once the exports finish, not right away.
inline constexpr BiText kSessionLimit{
    "Osiągnięto limit operacji tej sesji. Uruchom Velmorę ponownie po zakończeniu eksportów.",
    "The session operation limit was reached. Restart Velmora after exports finish."};
// Retrying is offered as a safe check because the same request id and the same file index derive
// the same deposit id, so the same action names the same deposits again.
inline constexpr BiText kExportNotConfirmed{
    "Nie potwierdzono eksportu. Ponów tę samą operację, aby sprawdzić jej stan bez tworzenia "
    "duplikatu.",
    "The export was not confirmed. Retry the same action to check its state without creating a "
    "duplicate."};

// Discovery and the attachment options.
inline constexpr BiText kDiscoveryFailed{"Nie udało się wykryć sejfów Kivo.",
                                         "Could not discover Kivo vaults."};
// Says that no data was sent, so the user knows the vault got nothing from this attempt.
inline constexpr BiText kReadingInterrupted{
    "Przerwano odczyt załączników. Nie wysłano danych.",
    "Reading attachments was interrupted. No data was sent."};
inline constexpr BiText kAttachmentListMissing{"Brak listy załączników.",
                                               "The attachment list is missing."};

}  // namespace velmora::mail_kivo::texts
