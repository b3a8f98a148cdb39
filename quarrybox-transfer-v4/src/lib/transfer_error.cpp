/*
 * Maps each transfer error kind to its Polish/English message pair and to its declared name.
 * Limit, Busy, Conflict and UnknownTarget each get their own message. The other five kinds break
 * out of the switch and share the general message, which tells the user to keep the source.
 * display_text takes the Polish half of that same pair.
 */
#include "transfer_error.hpp"

namespace quarrybox::transfer {

velmora::BiText transfer_error_pair(TransferErrorKind kind) {
  switch (kind) {
    case TransferErrorKind::Limit:
      return {"Przekroczono limit przesyłki lub kolejki.",
              "The transfer or queue limit was exceeded."};
    case TransferErrorKind::Busy:
      return {"Kolejka jest zajęta. Ponów to samo żądanie.",
              "The queue is busy. Retry the same request."};
    case TransferErrorKind::Conflict:
      return {"To samo żądanie lub plik ma inną zawartość. Istniejące dane zachowano.",
              "The same request or file has different content. Existing data was preserved."};
    case TransferErrorKind::UnknownTarget:
      return {"Cel Kivo nie jest dostępny. Sprawdź połączenie w Kivo.",
              "The Kivo target is unavailable. Check the connection in Kivo."};
    case TransferErrorKind::Io:
    case TransferErrorKind::Path:
    case TransferErrorKind::Invalid:
    case TransferErrorKind::Protection:
    case TransferErrorKind::Authentication:
      break;
  }
  // A value outside the declared kinds also reaches this line, so every input gets a message.
  return {"Operacja przesyłania nie została potwierdzona. Zachowaj źródło i sprawdź stan żądania.",
          "The transfer was not confirmed. Keep the source and check the request status."};
}

// Takes the Polish half of the pair, so the display text and the pair never differ.
std::string_view display_text(TransferErrorKind kind) { return transfer_error_pair(kind).pl; }

std::string_view debug_name(TransferErrorKind kind) {
  switch (kind) {
    case TransferErrorKind::Io:
      return "Io";
    case TransferErrorKind::Path:
      return "Path";
    case TransferErrorKind::Limit:
      return "Limit";
    case TransferErrorKind::Busy:
      return "Busy";
    case TransferErrorKind::Invalid:
      return "Invalid";
    case TransferErrorKind::Conflict:
      return "Conflict";
    case TransferErrorKind::Protection:
      return "Protection";
    case TransferErrorKind::UnknownTarget:
      return "UnknownTarget";
    case TransferErrorKind::Authentication:
      return "Authentication";
  }
  // Only a value outside the enumerators reaches this line, and it is named Io.
  return "Io";
}

}  // namespace quarrybox::transfer
