#pragma once
// Header text that GMime's own decoders get wrong, read by hand: runs of RFC
// 2047 encoded words and the Date header. Not meant for other modules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::mail_mime::detail {

// How a header value is built, which decides where an encoded word may stand:
// anywhere in unstructured text (Subject); within one atom, quoted string or
// comment of an address list; within one value of a parameter list
// (Content-Type, Content-Disposition).
enum class HeaderSyntax { kText, kAddressList, kParameters };

// Where in a structured value a character stands: in bare text, inside a
// quoted string, a comment or a domain literal (comments and literals in
// address lists only: a parameter value such as a file name is read whole,
// parentheses and all), on the structure itself (the quotes, parentheses,
// brackets and quoted pairs), or inside an encoded word whose text holds the
// list's specials (see EncodedWords).
enum class Place : std::uint8_t { kBare, kQuoted, kComment, kLiteral, kStructure, kWord };

// The place of every character of a structured value (none for kText). In an
// address list a quoted string, comment or domain literal that the value never
// closes does not take the rest of the list: its opener reads as a plain
// character. Linear in the value's length.
std::vector<Place> places_of(std::string_view value, HeaderSyntax syntax);

// A raw header value made ready for GMime's lenient reading of encoded words,
// and the way back from what GMime makes of it.
//
// Every run of adjacent RFC 2047 encoded words becomes one equivalent UTF-8
// Q-encoded word, so that a later GMime decode loses no text: each word is
// decoded on its own (GMime 3.2 joins the base64 payloads of adjacent words
// before decoding and drops everything after a word that ends in "=" padding),
// the bytes of a run are converted from its charset once, and raw 8-bit bytes
// inside a word are taken as they stand instead of being converted a second
// time. In a structured value the structure is read first, so a word never
// takes in a quote, a bracket, a comma or a semicolon of the list and the list
// keeps every address and parameter the sender wrote; a word that stands for
// a whole display name or parameter value may hold the specials a sender left
// unencoded in it, which are then its text. A word start
// ("=?") that begins no word gets a marker between its two characters, so
// GMime's lenient decoder, which searches from every start to the next "?=",
// meets no start that does not end within its own word; the value costs time
// linear in its length.
//
// restore() turns any text GMime read out of text() back into the sender's: a
// run GMime kept as written (in an address or an RFC 2231 value, which are
// never decoded) becomes the words as they stood, and every marker goes, so no
// value read through this ever shows a stand-in. A value without word starts
// is handed on unchanged.
class EncodedWords {
 public:
  EncodedWords(std::string_view raw, HeaderSyntax syntax);

  const std::string& text() const { return text_; }
  std::string restore(std::string_view text) const;

 private:
  std::string raw_;
  std::string text_;
  std::string marker_;
  std::vector<std::pair<std::size_t, std::size_t>> run_spans_;
};

// The value of an unstructured header (Subject) as UTF-8 text, encoded words
// decoded as above.
std::string decode_unstructured(std::string_view raw);

// Seconds since the epoch of an RFC 5322 date-time, obsolete syntax included
// (comments between the parts, two-digit years, zone names in any case).
// nullopt unless the whole value reads: a date, a time and a zone, each in
// range, with nothing after them but comments or a zone name repeated in words.
std::optional<std::int64_t> parse_rfc5322_date(std::string_view text);

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

}  // namespace velmora::mail_mime::detail
