/*
 * User-facing messages as BiText constants, each a Polish text paired with its English one,
 * grouped by use: the outbox and submission state, the send pipeline, and the recovery copies.
 * Callers do not print a pair directly; code elsewhere in this document turns a BiText into one
 * string through ui_language::text, so both sides of every pair must say the same thing.
 */
#pragma once
// The user-facing texts of sending, the submission state and the recovery
// copies, as Polish/English pairs.

#include "support/text.hpp"

namespace velmora::mail_submission::texts {

// Outbox and submission state.
inline constexpr BiText kPreviousResultUnknown{
    "Nie można potwierdzić wyniku poprzedniej wysyłki. Sprawdź Wysłane u dostawcy. Ta sama "
    "wiadomość nie zostanie automatycznie wysłana drugi raz.",
    "Cannot confirm the previous sending result. Check Sent in your provider's mail service. The "
    "same message will not be sent again automatically."};
// The refusal check_outbox_entry describes for an id already accepted with different content; the
// user is sent to a new message because the id itself can never be sent again.
inline constexpr BiText kSentWithOtherContent{
    "Ta wiadomość została już wysłana z inną treścią. Napisz nową wiadomość.",
    "This message has already been sent with different content. Compose a new message."};
// Its English side is the exact text track_active_submission documents for an abandoned lock on
// the active-submission map.
inline constexpr BiText kCannotCheckSubmission{"Nie można sprawdzić aktywnej wysyłki.",
                                               "Cannot check the active submission."};
// Its English side is the exact text track_active_submission documents when an id's count cannot
// grow.
inline constexpr BiText kTooManyAttempts{"Za dużo prób wysyłki tej wiadomości.",
                                         "Too many submission attempts for this message."};
inline constexpr BiText kCannotVerifyWindow{"Nie można potwierdzić okna wiadomości.",
                                            "Cannot verify the message window."};
inline constexpr BiText kWrongWindow{"Wynik wysyłki sprawdzisz w oknie Velmory.",
                                     "Check submission results in a Velmora window."};
inline constexpr BiText kInvalidMessageId{"Nieprawidłowy identyfikator wiadomości.",
                                          "Invalid message identifier."};
// This text and the next describe the two conditions check_compared_message requires: the record's
// id must equal the given id, and its account must be a non-empty text.
inline constexpr BiText kComparedOtherMessage{
    "Porównywana treść dotyczy innej wiadomości.",
    "The content being compared belongs to another message."};
inline constexpr BiText kComparedNoAccount{"Brak konta porównywanej wiadomości.",
                                           "The message being compared has no account."};
inline constexpr BiText kReadSubmissionInterrupted{
    "Odczyt wyniku wysyłki został przerwany.", "Reading the submission result was interrupted."};
// A generic refusal, shorter than the identifier-specific kInvalidMessageId above.
inline constexpr BiText kInvalidMessage{"Nieprawidłowa wiadomość.", "Invalid message."};

// Send pipeline.
inline constexpr BiText kMissingSendingId{"Brak identyfikatora wysyłki.", "Missing sending ID."};
inline constexpr BiText kAccountMismatch{"Wybrane konto nadawcy nie pasuje do wiadomości.",
                                         "The selected sender account does not match the message."};
// Tells the user to reopen the draft, not to retry, because the draft's folder or account no
// longer matches what is being sent.
inline constexpr BiText kDraftMoved{
    "Ten szkic został przeniesiony lub zmieniono jego konto. Otwórz go ponownie przed wysłaniem.",
    "This draft was moved or its account changed. Open it again before sending."};
inline constexpr BiText kSmtpRejected{
    "SMTP odrzucił wiadomość. Sprawdź adresy odbiorców i spróbuj ponownie.",
    "SMTP rejected the message. Check the recipient addresses and try again."};
// Unlike kSmtpNotHandedOver below, this covers a break after the message may have reached the
// server. The user is told to check Sent before sending again, because a retry could deliver the
// message twice.
inline constexpr BiText kSmtpUncertain{
    "Połączenie przerwano podczas wysyłania. Serwer mógł już przyjąć wiadomość. Sprawdź Wysłane "
    "u dostawcy przed ponowną wysyłką.",
    "The connection was interrupted while sending. The server may have already accepted the "
    "message. Check Sent in your provider's mail service before sending again."};
// A connection, encryption or network failure before the message was handed
// over: nothing can have been delivered, so the user may simply try again.
inline constexpr BiText kSmtpNotHandedOver{
    "Połączenie z serwerem SMTP nie powiodło się przed przekazaniem wiadomości. Wiadomość nie "
    "została wysłana; spróbuj ponownie.",
    "The connection to the SMTP server failed before the message was handed over. The message was "
    "not sent; try again."};
// The SMTP server refused the sign-in; the server test of account setup says the same.
inline constexpr BiText kSmtpSignInRejected{
    "SMTP odrzucił logowanie. Sprawdź login i hasło do skrzynki.",
    "SMTP rejected sign-in. Check the mailbox username and password."};
// Worded for any mail operation, not only sending.
inline constexpr BiText kMailInterrupted{"Operacja pocztowa została przerwana.",
                                         "The mail operation was interrupted."};

// Recovery copies.
inline constexpr BiText kWaitForSubmission{
    "Poczekaj na zakończenie aktywnej wysyłki przed zamknięciem wiadomości.",
    "Wait for the active submission to finish before closing the message."};
// The 24 MiB figure is written into both strings, so both must be edited together with the limit
// they report.
inline constexpr BiText kRecoveryTooLarge{
    "Pełna kopia odzyskiwania przekracza limit 24 MiB. Pozostaw okno otwarte.",
    "The complete recovery copy exceeds the 24 MiB limit. Keep the window open."};
inline constexpr BiText kCannotPrepareRecovery{
    "Nie można przygotować pełnej kopii odzyskiwania. Pozostaw okno otwarte.",
    "Cannot prepare the complete recovery copy. Keep the window open."};
inline constexpr BiText kSaveRecoveryInterrupted{
    "Zapis pełnej kopii odzyskiwania został przerwany. Pozostaw okno otwarte.",
    "Saving the complete recovery copy was interrupted. Keep the window open."};
// Warns against overwriting, since an invalid copy may still hold the only record of the message.
inline constexpr BiText kRecoveryInvalid{
    "Kopia odzyskiwania jest nieprawidłowa. Nie zastępuj jej nowym szkicem.",
    "The recovery copy is invalid. Do not replace it with a new draft."};
// Covers a copy whose message or version differs from the one being opened, which is separate from
// a copy that cannot be read at all (kRecoveryInvalid).
inline constexpr BiText kRecoveryOtherVersion{
    "Kopia odzyskiwania dotyczy innej wiadomości lub wersji.",
    "The recovery copy belongs to another message or version."};
inline constexpr BiText kReadRecoveryInterrupted{"Odczyt kopii odzyskiwania został przerwany.",
                                                 "Reading the recovery copy was interrupted."};

}  // namespace velmora::mail_submission::texts
