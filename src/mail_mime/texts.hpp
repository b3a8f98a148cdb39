/*
 * Holds the user-facing messages of the message-content module as Polish and English pairs, plus
 * fixed Polish placeholder strings written into stored message records whatever the interface
 * language. The module's code and the notification code refer to these constants by name. Nothing
 * here has logic, so changing a text changes only what is shown or stored.
 */
#pragma once
// User-facing texts of the message-content module, and the fixed Polish
// placeholders that are stored inside message records whatever the language.

#include <string_view>

#include "support/text.hpp"

namespace velmora::mail_mime::texts {

// Placeholders stored in records (always Polish; `uiFallbacks` tells the
// interface to show its own wording).
inline constexpr std::string_view kUnknownSender = "Nieznany nadawca";
// Stored in a record when a message has no usable subject; the `uiFallbacks` flags tell the
// interface to show its own wording.
inline constexpr std::string_view kNoSubject = "(bez tematu)";
// Stored as the body text of a record whose content has not been fetched yet.
inline constexpr std::string_view kClickToLoad = "Kliknij, aby pobrać treść wiadomości.";
// Stored as the body text when a message has no text part to show.
inline constexpr std::string_view kNoTextBody = "Wiadomość nie zawiera treści tekstowej.";
// Its marker in `uiFallbacks.text` is "html-unavailable", which carry_ui_fallbacks keeps across a
// header-only refresh.
inline constexpr std::string_view kHtmlUnavailable =
    "Nie można przygotować podglądu tekstowego tej wiadomości HTML.";
// Used as the name of an attachment that has none of its own.
inline constexpr std::string_view kDefaultAttachmentName = "załącznik";

// Reading received mail.
inline constexpr BiText kCannotReadHeader{"Nie można odczytać nagłówka wiadomości.",
                                          "Cannot read the message header."};
// Each pair lists the Polish text first and the English text second. The English half of
// kCannotReadHeader is the failure text that parse_header_block gives.
inline constexpr BiText kMessageTooLarge{"Wiadomość przekracza obsługiwany rozmiar 25 MB.",
                                         "The message exceeds the supported size of 25 MB."};
// Refers to a failure to parse the MIME structure itself, while kMimeTooComplex covers a structure
// the parser refuses for its size or depth.
inline constexpr BiText kCannotParseMime{"Nie udało się odczytać formatu MIME wiadomości.",
                                         "Could not parse the MIME message."};
inline constexpr BiText kMimeTooComplex{"Wiadomość ma zbyt złożoną strukturę MIME.",
                                        "The message MIME structure is too complex."};
inline constexpr BiText kCannotReadAttachment{"Nie udało się odczytać załącznika.",
                                              "Could not read the attachment."};
inline constexpr BiText kCannotReadImage{"Nie można odczytać obrazu z wiadomości.",
                                         "Cannot read an image from the message."};
// Covers a failure to decode the transfer encoding or charset of the content.
inline constexpr BiText kCannotDecodeContent{"Nie można odkodować treści wiadomości.",
                                             "Cannot decode the message content."};

// Building outgoing mail.
inline constexpr BiText kInvalidSendingId{"Nieprawidłowy identyfikator wysyłki.",
                                          "Invalid sending ID."};
inline constexpr BiText kInvalidSender{"Nieprawidłowy adres nadawcy.", "Invalid sender address."};
inline constexpr BiText kChooseRecipient{"Wybierz odbiorcę wiadomości.",
                                         "Choose a message recipient."};
// The text states a range of 1 to 100 recipients. kTooManyRecipients is the separate message for
// exceeding a limit.
inline constexpr BiText kRecipientCount{"Wiadomość musi mieć od 1 do 100 odbiorców.",
                                        "The message must have between 1 and 100 recipients."};
inline constexpr BiText kInvalidRecipient{"Nieprawidłowy adres odbiorcy.",
                                          "Invalid recipient address."};
inline constexpr BiText kTooManyRecipients{"Za dużo odbiorców wiadomości.",
                                           "Too many message recipients."};
// Both reply-header texts tell the user to open the reply again, so the stored reply headers can
// be rebuilt.
inline constexpr BiText kInvalidReplyHeader{
    "Nieprawidłowy nagłówek odpowiedzi. Otwórz odpowiedź ponownie.",
    "Invalid reply header. Open the reply again."};
inline constexpr BiText kInvalidConversationHeaders{
    "Nieprawidłowe nagłówki rozmowy. Otwórz odpowiedź ponownie.",
    "Invalid conversation headers. Open the reply again."};
inline constexpr BiText kAddBody{"Dodaj treść wiadomości.", "Add a message body."};
// Used when the body exceeds its allowed length. kAddBody is used when the body is empty.
inline constexpr BiText kBodyTooLong{"Treść wiadomości jest zbyt długa.",
                                     "The message body is too long."};
inline constexpr BiText kAddBodyOrAttachment{"Dodaj treść wiadomości lub załącznik.",
                                             "Add a message body or an attachment."};
inline constexpr BiText kTooManyAttachments{"Za dużo załączników.", "Too many attachments."};
// Refuses sending a placeholder demo attachment instead of a real file.
inline constexpr BiText kDemoAttachment{
    "Załącznik demonstracyjny nie może być wysłany. Dodaj prawdziwy plik.",
    "A demo attachment cannot be sent. Add a real file."};
inline constexpr BiText kInvalidAttachment{"Nieprawidłowy załącznik.", "Invalid attachment."};
// The attachment total stated here is 15 MB, smaller than the 25 MB stated for a whole outgoing
// message in kOutgoingTooLarge.
inline constexpr BiText kAttachmentsTooLarge{
    "Łączny rozmiar załączników nie może przekraczać 15 MB.",
    "The total attachment size must not exceed 15 MB."};
// A general build failure that points the user at addresses and subject.
inline constexpr BiText kCannotBuild{
    "Nie udało się zbudować wiadomości. Sprawdź adresy i temat.",
    "Could not build the message. Check the addresses and subject."};
inline constexpr BiText kOutgoingTooLarge{"Wiadomość przekracza 25 MB.",
                                          "The message exceeds 25 MB."};

}  // namespace velmora::mail_mime::texts
