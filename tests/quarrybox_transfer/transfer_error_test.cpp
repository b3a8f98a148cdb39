/*
 * Checks, for each transfer error kind, its debug name, its display text, and map_transfer_error,
 * where false as the second argument gives the Polish message and true gives the English one. Io,
 * Path, Invalid, Protection and Authentication all share the general message, while Limit, Busy,
 * Conflict and UnknownTarget each have their own.
 */
#include <gtest/gtest.h>

#include "transfer_error.hpp"

namespace quarrybox::transfer {
namespace {

using K = TransferErrorKind;

// The general message pair that every kind without its own text maps to.
constexpr std::string_view kGeneralPl =
    "Operacja przesyłania nie została potwierdzona. Zachowaj źródło i sprawdź stan żądania.";
constexpr std::string_view kGeneralEn =
    "The transfer was not confirmed. Keep the source and check the request status.";

TEST(TransferErrors, NamesTextsAndMessagesInBothLanguages) {
  struct Case {
    K kind;
    std::string_view name;
    std::string_view pl;
    std::string_view en;
  };
  const Case cases[] = {
      {K::Io, "Io", kGeneralPl, kGeneralEn},
      {K::Path, "Path", kGeneralPl, kGeneralEn},
      {K::Limit, "Limit", "Przekroczono limit przesyłki lub kolejki.",
       "The transfer or queue limit was exceeded."},
      {K::Busy, "Busy", "Kolejka jest zajęta. Ponów to samo żądanie.",
       "The queue is busy. Retry the same request."},
      {K::Invalid, "Invalid", kGeneralPl, kGeneralEn},
      {K::Conflict, "Conflict",
       "To samo żądanie lub plik ma inną zawartość. Istniejące dane zachowano.",
       "The same request or file has different content. Existing data was preserved."},
      {K::Protection, "Protection", kGeneralPl, kGeneralEn},
      {K::UnknownTarget, "UnknownTarget", "Cel Kivo nie jest dostępny. Sprawdź połączenie w Kivo.",
       "The Kivo target is unavailable. Check the connection in Kivo."},
      {K::Authentication, "Authentication", kGeneralPl, kGeneralEn},
  };
  for (const Case& c : cases) {
    // Labels any failure with the kind's name, since one loop covers every case.
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(debug_name(c.kind), c.name);
    // display_text must equal the Polish mapping exactly.
    EXPECT_EQ(display_text(c.kind), c.pl);
    EXPECT_EQ(map_transfer_error(c.kind, false), c.pl);
    EXPECT_EQ(map_transfer_error(c.kind, true), c.en);
  }
}

}  // namespace
}  // namespace quarrybox::transfer
