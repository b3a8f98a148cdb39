#pragma once
// Header text that GMime's own decoders get wrong, read by hand: runs of RFC
// 2047 encoded words and the Date header. Not meant for other modules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mail_mime::detail {

// Rewrites every run of adjacent RFC 2047 encoded words of a raw header value
// into one equivalent UTF-8 Q-encoded word, so that a later GMime decode loses
// no text: each word is decoded on its own (GMime 3.2 joins the base64 payloads
// of adjacent words before decoding and drops everything after a word that ends
// in "=" padding), the bytes of a run are converted from its charset once, and
// raw 8-bit bytes inside a word are taken as they stand instead of being
// converted a second time. A word start ("=?") that begins no word that reads
// becomes an encoded word of its own text, so GMime's lenient decoder, which
// searches from every start to the next "?=", meets no start that does not end
// within its own word; the value costs time linear in its length. A value
// without word starts comes back unchanged.
std::string normalize_encoded_words(std::string_view raw);

// An address that GMime read from normalised text, with each lone word start
// put back as it stood: addresses are never decoded, so "a=?b@x.pl" must not
// keep the encoded word that stood in for its "=?".
std::string restore_word_starts(std::string_view address);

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
