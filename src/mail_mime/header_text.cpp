#include "mail_mime/header_text.hpp"

#include <iconv.h>

#include <array>
#include <random>
#include <vector>

#include "mail_mime/gmime_support.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"

namespace velmora::mail_mime::detail {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One decoded stretch of an encoded word: bytes in the word's charset, or raw
// 8-bit bytes that stood in the word unencoded.
struct Piece {
  std::string bytes;
  bool raw = false;
};

struct Word {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string charset;  // without an RFC 2231 language suffix
  std::vector<Piece> pieces;
};

void append_piece(std::vector<Piece>& pieces, char byte, bool raw) {
  if (pieces.empty() || pieces.back().raw != raw) pieces.push_back(Piece{{}, raw});
  pieces.back().bytes.push_back(byte);
}

void decode_base64(std::string_view text, std::vector<Piece>& pieces) {
  // A word with its end in place is read however its text was written
  // (missing or inner padding, non-zero pad bits, stray characters), as
  // mailers do; canonical base64 reads as a strict decoder reads it.
  std::string bytes = crypto::base64_decode_lenient(text);
  if (!bytes.empty()) pieces.push_back(Piece{std::move(bytes), false});
}

void decode_q(std::string_view text, std::vector<Piece>& pieces) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      append_piece(pieces, ' ', false);
    } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      append_piece(pieces, static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])),
                   false);
      i += 2;
    } else {
      append_piece(pieces, c, static_cast<unsigned char>(c) >= 0x80);
    }
  }
}

// The first position at or after `from` where `match` holds, for a reader
// whose questions come in increasing order: the answer to the last question
// stands for every later one that does not pass it, so each byte is looked at
// once however many encoded-word starts ask. Questions out of order are still
// answered rightly, by a fresh search.
template <class Match>
class NextOf {
 public:
  NextOf(std::string_view text, Match match) : text_(text), match_(match) {}

  std::size_t operator()(std::size_t from) {
    if (valid_ && from >= asked_ && from <= found_) {
      asked_ = from;
      return found_;
    }
    std::size_t at = from;
    while (at < text_.size() && !match_(text_, at)) ++at;
    asked_ = from;
    found_ = at < text_.size() ? at : std::string_view::npos;
    valid_ = true;
    return found_;
  }

 private:
  std::string_view text_;
  Match match_;
  bool valid_ = false;
  std::size_t asked_ = 0;
  std::size_t found_ = 0;
};

using Test = bool (*)(std::string_view, std::size_t);
bool is_question(std::string_view t, std::size_t i) { return t[i] == '?'; }
bool is_end(std::string_view t, std::size_t i) {
  return t[i] == '?' && i + 1 < t.size() && t[i + 1] == '=';
}
bool is_start(std::string_view t, std::size_t i) {
  return t[i] == '=' && i + 1 < t.size() && t[i + 1] == '?';
}
bool is_space_at(std::string_view t, std::size_t i) { return is_space(t[i]); }

// Where the parts of an encoded word stand.
struct WordShape {
  std::size_t charset_end = 0;  // the "?" after the charset
  std::size_t text_begin = 0;
  std::size_t text_end = 0;  // the "?=" that ends the word
  bool base64 = false;
};

// The shape of the encoded word starting at a "=?", for a reader that asks
// in increasing order: a charset of characters `charset_stop` refuses, "?",
// the encoding and "?", then a text that runs to the first "?=" and holds no
// "=?" (one wholly inside it begins a word of its own; base64 padding may end
// the text, its last "=" before the closing "?=").
class WordShapes {
 public:
  WordShapes(std::string_view raw, Test charset_stop)
      : raw_(raw), charset_stop_(raw, charset_stop) {}

  std::optional<WordShape> operator()(std::size_t at) {
    WordShape shape;
    shape.charset_end = question_(at + 2);
    if (shape.charset_end == std::string_view::npos || shape.charset_end == at + 2) return {};
    if (shape.charset_end + 2 >= raw_.size() || raw_[shape.charset_end + 2] != '?') return {};
    const std::size_t bad = charset_stop_(at + 2);
    if (bad != std::string_view::npos && bad < shape.charset_end) return {};
    const char encoding = raw_[shape.charset_end + 1];
    shape.base64 = encoding == 'B' || encoding == 'b';
    if (!shape.base64 && encoding != 'Q' && encoding != 'q') return {};
    shape.text_begin = shape.charset_end + 3;
    shape.text_end = end_(shape.text_begin);
    if (shape.text_end == std::string_view::npos) return {};
    const std::size_t inner = start_(shape.text_begin);
    if (inner != std::string_view::npos && inner < shape.text_end &&
        (inner + 1 < shape.text_end || !shape.base64)) {
      return {};
    }
    return shape;
  }

 private:
  std::string_view raw_;
  NextOf<Test> question_{raw_, &is_question};
  NextOf<Test> end_{raw_, &is_end};
  NextOf<Test> start_{raw_, &is_start};
  NextOf<Test> charset_stop_;
};

// Whether iconv converts a charset; the last answer is kept, as the words of
// one value mostly share their charset. Asked of iconv itself: GMime's name
// lookup keeps every name it is asked for, and these names are outside text.
class Convertible {
 public:
  bool operator()(std::string_view charset) {
    if (charset != name_) {
      name_ = std::string(charset);
      const iconv_t cd = iconv_open("UTF-8", name_.c_str());
      known_ = cd != reinterpret_cast<iconv_t>(-1);
      if (known_) iconv_close(cd);
    }
    return known_;
  }

 private:
  std::string name_;
  bool known_ = false;
};

// The specials that give an address list its shape, the comma and the dot
// aside (a word may hold those by the ordinary rules).
bool is_list_special(char c) {
  return std::string_view("()<>@:;\\\"[]").find(c) != std::string_view::npos;
}

// Encoded words in the bare text of an address list whose text holds the
// list's own specials or white space unencoded: "=?utf-8?q?Nowak;_Dzia=C5=82
// IT?= <it@x.pl>". Mailers write such display names, and read as structure
// their specials would lose or replace addresses. Such a word is its item's
// text where it begins an atom, ends one (white space, "<", ",", ";", "(" or a
// quote follows it), names a charset of atom characters, and holds no item of
// its own: no "@" followed by "," or ";" (so a list of addresses whose local
// parts are "=?b?q?c" and "d?=e" stays two addresses). White space in it is
// forgiven only in a charset the system converts, as elsewhere. Words holding
// none of these characters are read by the ordinary rules.
class ListWords {
 public:
  explicit ListWords(std::string_view raw) : raw_(raw) {}
  ListWords(const ListWords&) = delete;
  ListWords& operator=(const ListWords&) = delete;

  // The end of such a word starting at `at` ("=?"), or npos.
  std::size_t end_of(std::size_t at) {
    constexpr auto npos = std::string_view::npos;
    const auto shape = shapes_(at);
    if (!shape) return npos;
    const std::size_t charset_end = shape->charset_end;
    const std::size_t text_begin = shape->text_begin;
    const std::size_t text_end = shape->text_end;
    const std::size_t special = special_(text_begin);
    if (special == npos || special >= text_end) return npos;
    const std::size_t after = text_end + 2;
    if (after < raw_.size() && !is_space(raw_[after]) &&
        std::string_view("<,;(\"").find(raw_[after]) == std::string_view::npos) {
      return npos;
    }
    const std::size_t at_sign = at_sign_(text_begin);
    if (at_sign != npos && at_sign < text_end) {
      const std::size_t separator = separator_(at_sign);
      if (separator != npos && separator < text_end) return npos;
    }
    const std::size_t space = space_(text_begin);
    if (space != npos && space < text_end) {
      const std::string_view charset = raw_.substr(at + 2, charset_end - at - 2);
      if (!convertible_(charset.substr(0, charset.find('*')))) return npos;
    }
    return after;
  }

 private:
  // A charset is a run of atom characters ("*" adds an RFC 2231 language).
  static bool is_charset_stop(std::string_view t, std::size_t i) {
    const auto c = static_cast<unsigned char>(t[i]);
    return c <= 0x20 || c == 0x7F || t[i] == '=' || t[i] == ',' || is_list_special(t[i]);
  }
  static bool is_special(std::string_view t, std::size_t i) {
    return is_space(t[i]) || is_list_special(t[i]);
  }
  static bool is_at_sign(std::string_view t, std::size_t i) { return t[i] == '@'; }
  static bool is_separator(std::string_view t, std::size_t i) { return t[i] == ',' || t[i] == ';'; }

  std::string_view raw_;
  Convertible convertible_;
  WordShapes shapes_{raw_, &is_charset_stop};
  NextOf<Test> special_{raw_, &is_special};
  NextOf<Test> at_sign_{raw_, &is_at_sign};
  NextOf<Test> separator_{raw_, &is_separator};
  NextOf<Test> space_{raw_, &is_space_at};
};

// Which openers of an address list's quoted strings, comments and domain
// literals are closed later in the value. A quote is closed by the next quote
// that no backslash escapes, a comment by the parenthesis that brings its
// depth back to nought (quotes mean nothing inside it), a literal by the next
// "]". Whether a backslash escapes is the same seen from any opener before it,
// so one pass from the end and one stack answer for every opener at once.
std::vector<char> closed_openers(std::string_view raw) {
  std::vector<char> escaped(raw.size(), 0);
  for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i] == '\\' && escaped[i] == 0) escaped[i + 1] = 1;
  }
  std::vector<char> closed(raw.size(), 0);
  bool quote_after = false;
  bool bracket_after = false;
  for (std::size_t i = raw.size(); i-- > 0;) {
    if (raw[i] == '"') {
      closed[i] = quote_after ? 1 : 0;
      if (escaped[i] == 0) quote_after = true;
    } else if (raw[i] == '[') {
      closed[i] = bracket_after ? 1 : 0;
    } else if (raw[i] == ']') {
      bracket_after = true;
    }
  }
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (escaped[i] != 0) continue;
    if (raw[i] == '(') {
      open.push_back(i);
    } else if (raw[i] == ')' && !open.empty()) {
      closed[open.back()] = 1;
      open.pop_back();
    }
  }
  return closed;
}

// Marks the places of a structured value. In an address list a quoted string,
// comment or domain literal that the value never closes does not take the
// rest of the list: its opener is a plain character (GMime's loose reader
// passes over an unended quote, and gives up only the item of an unended
// comment).
std::vector<Place> places_with(std::string_view raw, HeaderSyntax syntax, ListWords* words) {
  if (syntax == HeaderSyntax::kText) return {};
  const bool list = syntax == HeaderSyntax::kAddressList;
  const std::vector<char> closed = list ? closed_openers(raw) : std::vector<char>();
  std::vector<Place> places(raw.size(), Place::kBare);
  Place in = Place::kBare;
  int depth = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (in != Place::kBare && in != Place::kLiteral && c == '\\' && i + 1 < raw.size()) {
      places[i] = places[i + 1] = Place::kStructure;
      ++i;
    } else if ((in == Place::kQuoted && c == '"') || (in == Place::kLiteral && c == ']')) {
      places[i] = Place::kStructure;
      in = Place::kBare;
    } else if (in == Place::kComment && (c == '(' || c == ')')) {
      places[i] = Place::kStructure;
      depth += c == '(' ? 1 : -1;
      if (depth == 0) in = Place::kBare;
    } else if (in == Place::kBare && (c == '"' || (list && (c == '(' || c == '['))) &&
               (!list || closed[i] != 0)) {
      places[i] = Place::kStructure;
      in = c == '"' ? Place::kQuoted : c == '(' ? Place::kComment : Place::kLiteral;
      depth = 1;
    } else if (in == Place::kBare && words != nullptr && c == '=' && i + 1 < raw.size() &&
               raw[i + 1] == '?' &&
               (i == 0 || (places[i - 1] == Place::kBare &&
                           (is_space(raw[i - 1]) ||
                            std::string_view(",:;").find(raw[i - 1]) != std::string_view::npos)))) {
      const std::size_t end = words->end_of(i);
      if (end == std::string_view::npos) {
        places[i] = Place::kBare;
      } else {
        std::fill(places.begin() + static_cast<std::ptrdiff_t>(i),
                  places.begin() + static_cast<std::ptrdiff_t>(end), Place::kWord);
        i = end - 1;
      }
    } else {
      places[i] = in;
    }
  }
  return places;
}

// Reads the encoded words of one header value in a single pass: every search
// ("?" after the charset, "?=" after the text, a character that no charset
// holds, the next word start, white space, the next character a word may not
// cross) goes through a NextOf, so a value made of many word starts that never
// end costs time linear in its length rather than one search to the end of
// the value per start.
//
// A word's text ends at the first "?=" and holds no further word start. In an
// address list or a parameter list the structure is read first, and a word
// lies within one stretch of bare text, of a quoted string or of a comment. In
// bare text it holds no white space and nothing that gives the list its
// shape: ";", and in an address list "<", ">", "@", ":" and "," (a comma only
// where the word begins its atom: no lawful list has a comma there, and
// senders leave the comma of "Last, First" unencoded). Elsewhere, in
// unstructured text, quoted strings and comments, white space in a word is
// forgiven where the word is unmistakable (see forgivable_space). A start that
// makes no word is a lone start, handed on as written.
class WordReader {
 public:
  WordReader(std::string_view raw, HeaderSyntax syntax) : raw_(raw), syntax_(syntax) {
    if (syntax_ == HeaderSyntax::kAddressList) {
      ListWords list_words(raw_);
      places_ = places_with(raw_, syntax_, &list_words);
    } else if (syntax_ == HeaderSyntax::kParameters) {
      places_ = places_with(raw_, syntax_, nullptr);
    }
  }
  // The searches below hold a pointer to the reader.
  WordReader(const WordReader&) = delete;
  WordReader& operator=(const WordReader&) = delete;

  // The encoded word starting at `at` ("=?"), or nullopt when none starts there.
  std::optional<Word> read(std::size_t at) {
    const auto shape = shapes_(at);
    if (!shape) return std::nullopt;
    const std::size_t charset_end = shape->charset_end;
    const std::size_t text_begin = shape->text_begin;
    const std::size_t text_end = shape->text_end;
    const bool list_word = !places_.empty() && places_[at] == Place::kWord;
    if (!list_word && !places_.empty() && crosses_structure(at, text_end + 2)) return std::nullopt;
    if (!list_word && (places_.empty() || places_[at] != Place::kBare) &&
        !forgivable_space(at, charset_end, text_end)) {
      return std::nullopt;
    }
    std::string_view charset = raw_.substr(at + 2, charset_end - at - 2);
    std::string_view text = raw_.substr(text_begin, text_end - text_begin);
    Word word;
    word.begin = at;
    word.end = text_end + 2;
    word.charset = std::string(charset.substr(0, charset.find('*')));
    if (shape->base64) {
      decode_base64(text, word.pieces);
    } else {
      decode_q(text, word.pieces);
    }
    return word;
  }

 private:
  static bool is_charset_stop(std::string_view t, std::size_t i) {
    return is_space(t[i]) || t[i] == '=' || t[i] == '"';
  }

  // White space in a word's text is a sender's slip (an unencoded space, a
  // base64 text folded across lines), forgiven where the word is
  // unmistakable: it names a charset the system converts, its text neither
  // begins nor ends with white space, and no letter, digit, "=" or "?"
  // touches it from outside. Literal text such as "=?x?q? b?=c" or
  // "=?a?q?b what?=" is thus read as written.
  bool forgivable_space(std::size_t at, std::size_t charset_end, std::size_t text_end) {
    const std::size_t text_begin = charset_end + 3;
    const std::size_t space = space_(text_begin);
    if (space == std::string_view::npos || space >= text_end) return true;
    const auto apart = [&](std::size_t i) {
      if (i >= raw_.size()) return true;
      const auto c = static_cast<unsigned char>(raw_[i]);
      return c < 0x80 && !g_ascii_isalnum(static_cast<char>(c)) && c != '=' && c != '?';
    };
    // Base64 ignores white space, so a text folded at its start or end is
    // still unmistakable there; a Q text is not.
    const bool q = raw_[charset_end + 1] == 'Q' || raw_[charset_end + 1] == 'q';
    if ((q && (is_space(raw_[text_begin]) || is_space(raw_[text_end - 1]))) ||
        (at > 0 && !apart(at - 1)) || !apart(text_end + 2)) {
      return false;
    }
    const std::string_view charset = raw_.substr(at + 2, charset_end - at - 2);
    return convertible_(charset.substr(0, charset.find('*')));
  }

  // Whether the word [begin, end) leaves the stretch it starts in or, in bare
  // text, holds a character of the list's structure.
  bool crosses_structure(std::size_t begin, std::size_t end) {
    if (places_[begin] == Place::kStructure) return true;
    std::size_t stop = std::string_view::npos;
    if (places_[begin] != Place::kBare) {
      stop = enclosed_stop_(begin);
    } else if (syntax_ == HeaderSyntax::kParameters) {
      if (!begins_value(begin)) {
        stop = parameter_stop_(begin);
      } else {
        // A word that is a parameter's whole bare value ("filename==?utf-8?
        // q?raport;_wersja_2.pdf?=") may hold a semicolon: no lawful value
        // starts with "=?", and senders leave the name's semicolon unencoded.
        // The word still ends its value.
        stop = value_stop_(begin);
        if (end < raw_.size() && !is_space(raw_[end]) && raw_[end] != ';') return true;
      }
    } else if (begins_atom(begin)) {
      stop = atom_stop_(begin);
    } else {
      stop = inner_stop_(begin);
    }
    return stop != std::string_view::npos && stop < end;
  }

  bool begins_value(std::size_t at) const {
    return at > 0 && raw_[at - 1] == '=' && places_[at - 1] == Place::kBare;
  }

  bool begins_atom(std::size_t at) const {
    if (at == 0) return true;
    const char before = raw_[at - 1];
    return places_[at - 1] == Place::kBare &&
           (is_space(before) || before == ',' || before == ':' || before == ';');
  }

  // What a word in bare text may not hold. A lone "\\" is no quoted pair
  // there, and no encoded text holds one.
  static bool is_value_stop(char c) { return is_space(c) || c == '\\'; }
  static bool is_parameter_stop(char c) { return is_value_stop(c) || c == ';'; }
  static bool is_atom_stop(char c) {
    return is_parameter_stop(c) || c == '<' || c == '>' || c == '@' || c == ':';
  }
  static bool is_inner_stop(char c) { return is_atom_stop(c) || c == ','; }
  static bool no_stop(char) { return false; }

  // Each search below asks the same question of every character, so it can be
  // answered once for all the word starts that ask it. A stretch is only ever
  // left across the structure, so meeting the structure is leaving it.
  template <bool (*kStop)(char)>
  static bool leaves(const WordReader* self, std::size_t i) {
    return self->places_[i] == Place::kStructure || kStop(self->raw_[i]);
  }
  struct Stop {
    const WordReader* self;
    bool (*test)(const WordReader*, std::size_t);
    bool operator()(std::string_view, std::size_t i) const { return test(self, i); }
  };

  std::string_view raw_;
  HeaderSyntax syntax_;
  std::vector<Place> places_;
  Convertible convertible_;
  WordShapes shapes_{raw_, &is_charset_stop};
  NextOf<Test> space_{raw_, &is_space_at};
  NextOf<Stop> enclosed_stop_{raw_, Stop{this, &leaves<&no_stop>}};
  NextOf<Stop> atom_stop_{raw_, Stop{this, &leaves<&is_atom_stop>}};
  NextOf<Stop> inner_stop_{raw_, Stop{this, &leaves<&is_inner_stop>}};
  NextOf<Stop> parameter_stop_{raw_, Stop{this, &leaves<&is_parameter_stop>}};
  NextOf<Stop> value_stop_{raw_, Stop{this, &leaves<&is_value_stop>}};
};

bool same_charset(const Word& a, const Word& b) {
  return g_ascii_strcasecmp(a.charset.c_str(), b.charset.c_str()) == 0;
}

// The UTF-8 text of a run of words of one charset: the encoded bytes are
// joined across the words (a character may be split between two of them) and
// converted once; raw 8-bit bytes are read as they stand.
std::string run_text(const std::vector<Word>& words, std::size_t first, std::size_t last) {
  std::string out;
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) out += to_utf8(pending, words[first].charset.c_str());
    pending.clear();
  };
  for (std::size_t w = first; w <= last; ++w) {
    for (const Piece& piece : words[w].pieces) {
      if (piece.raw) {
        flush();
        out += to_utf8(piece.bytes, nullptr);
      } else {
        pending += piece.bytes;
      }
    }
  }
  flush();
  return out;
}

bool blank(std::string_view text) {
  for (char c : text) {
    if (!is_space(c)) return false;
  }
  return true;
}

constexpr std::string_view kRunPrefix = "=?UTF-8*";

// A run of words as one UTF-8 Q word. The marker and the run's number ride in
// the word's RFC 2231 language, which every decoder drops with the word, so
// text that GMime takes literally (an address, an RFC 2231 value) can be given
// back exactly as it was written.
std::string run_word(std::string_view utf8_text, std::string_view marker, std::size_t index) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kRunPrefix);
  out.append(marker).append("r").append(std::to_string(index)).append("?Q?");
  for (char c : utf8_text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9')) {
      out += c;
    } else {
      out += '=';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  out += "?=";
  return out;
}

// A marker of letters and digits (an atom, a token and an RFC 2231 language
// alike), random so that no sender can write it or have a decoder produce it,
// and checked against the value's own text and decoded words.
std::string new_marker(std::string_view raw, const std::vector<std::string>& texts) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string joined;
  for (const std::string& text : texts) joined += text;
  while (true) {
    std::string marker = "Vq";
    for (int i = 0; i < 10; ++i) marker += kAlphabet[random() % (sizeof kAlphabet - 1)];
    if (raw.find(marker) == std::string_view::npos && joined.find(marker) == std::string::npos) {
      return marker;
    }
  }
}

}  // namespace

std::vector<Place> places_of(std::string_view value, HeaderSyntax syntax) {
  return places_with(value, syntax, nullptr);
}

EncodedWords::EncodedWords(std::string_view raw, HeaderSyntax syntax) : raw_(raw) {
  if (raw.find("=?") == std::string_view::npos) {
    text_ = raw_;
    return;
  }
  std::vector<Word> words;
  // Word starts that read as no word. GMime's lenient decoder would search from
  // each to the next "?=" (for many starts that never end, the square of the
  // value's length), so each is handed on with the marker between its "=" and
  // its "?", where no decoder sees a word start.
  std::vector<std::size_t> unended;
  WordReader reader(raw, syntax);
  for (std::size_t at = raw.find("=?"); at != std::string_view::npos; at = raw.find("=?", at)) {
    if (auto word = reader.read(at)) {
      at = word->end;
      words.push_back(std::move(*word));
    } else {
      unended.push_back(at);
      at += 2;
    }
  }
  if (words.empty() && unended.empty()) {
    text_ = raw_;
    return;
  }

  // Runs: words of one charset with only white space between them, decoded
  // together (a character may be split between two words).
  std::vector<std::string> run_texts;
  for (std::size_t first = 0; first < words.size();) {
    std::size_t last = first;
    while (last + 1 < words.size() && same_charset(words[first], words[last + 1]) &&
           blank(raw.substr(words[last].end, words[last + 1].begin - words[last].end))) {
      ++last;
    }
    run_spans_.emplace_back(words[first].begin, words[last].end);
    run_texts.push_back(run_text(words, first, last));
    first = last + 1;
  }
  marker_ = new_marker(raw, run_texts);

  text_.reserve(raw.size() + raw.size() / 2);
  std::size_t copied = 0;
  std::size_t next_start = 0;
  const auto copy_until = [&](std::size_t limit) {
    for (; next_start < unended.size() && unended[next_start] < limit; ++next_start) {
      const std::size_t at = unended[next_start];
      text_.append(raw.substr(copied, at + 1 - copied)).append(marker_);
      copied = at + 1;
    }
    text_.append(raw.substr(copied, limit - copied));
    copied = limit;
  };
  for (std::size_t i = 0; i < run_spans_.size(); ++i) {
    copy_until(run_spans_[i].first);
    text_ += run_word(run_texts[i], marker_, i);
    copied = run_spans_[i].second;
  }
  copy_until(raw.size());
}

std::string EncodedWords::restore(std::string_view text) const {
  if (marker_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool raw_bytes = false;
  std::size_t copied = 0;
  for (std::size_t at = text.find(marker_); at != std::string_view::npos;
       at = text.find(marker_, copied)) {
    const std::size_t after = at + marker_.size();
    // A run's word that was kept as written: the whole word goes back to the
    // text the sender wrote. Where the word's "=" was read as the "=" of a
    // parameter (name=?…), only its "=" is missing.
    if (after < text.size() && text[after] == 'r' && at >= copied + kRunPrefix.size() - 1 &&
        text.substr(at - (kRunPrefix.size() - 1), kRunPrefix.size() - 1) == kRunPrefix.substr(1)) {
      const bool whole = at >= copied + kRunPrefix.size() && text[at - kRunPrefix.size()] == '=';
      std::size_t digits_end = after + 1;
      std::size_t index = 0;
      while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9' &&
             digits_end - after <= 9) {
        index = index * 10 + static_cast<std::size_t>(text[digits_end] - '0');
        ++digits_end;
      }
      const std::size_t end = text.substr(digits_end, 3) == "?Q?" ? text.find("?=", digits_end + 3)
                                                                  : std::string_view::npos;
      if (digits_end > after + 1 && index < run_spans_.size() && end != std::string_view::npos) {
        const auto [begin, stop] = run_spans_[index];
        const std::size_t word_start = at - kRunPrefix.size() + (whole ? 0 : 1);
        out.append(text.substr(copied, word_start - copied));
        out.append(raw_, begin + (whole ? 0 : 1), stop - begin - (whole ? 0 : 1));
        raw_bytes = true;
        copied = end + 2;
        continue;
      }
    }
    // A word start that began no word: the marker goes.
    out.append(text.substr(copied, at - copied));
    copied = after;
  }
  out.append(text.substr(copied));
  // Words as written may hold 8-bit bytes of any charset.
  return raw_bytes ? utf8::sanitize(out) : out;
}

std::string decode_unstructured(std::string_view raw) {
  const EncodedWords words(raw, HeaderSyntax::kText);
  GText decoded(g_mime_utils_header_decode_text(decoding_options(), words.text().c_str()));
  return words.restore(utf8_or_empty(decoded.get()));
}

namespace {

// A cursor over a Date value that skips white space and (nested) comments.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool skip_cfws() {
    if (broken_) return false;
    while (pos_ < text_.size()) {
      if (is_space(text_[pos_])) {
        ++pos_;
      } else if (text_[pos_] == '(') {
        int depth = 0;
        do {
          if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
            ++pos_;
          } else if (text_[pos_] == '(') {
            ++depth;
          } else if (text_[pos_] == ')') {
            --depth;
          }
          ++pos_;
        } while (depth > 0 && pos_ < text_.size());
        if (depth > 0) broken_ = true;  // an unclosed comment
        if (broken_) return false;
      } else {
        break;
      }
    }
    return true;
  }

  bool at_end() { return skip_cfws() && pos_ == text_.size(); }

  bool take(char c) {
    if (!skip_cfws() || pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool peek(char c) { return skip_cfws() && pos_ < text_.size() && text_[pos_] == c; }

  // 1 to `max_digits` digits; their count in `digits`.
  std::optional<int> number(int max_digits, int* digits = nullptr) {
    if (!skip_cfws()) return std::nullopt;
    int value = 0;
    int count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && count < max_digits) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++count;
    }
    if (count == 0 || (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')) {
      return std::nullopt;
    }
    if (digits != nullptr) *digits = count;
    return value;
  }

  std::string word() {
    if (!skip_cfws()) return {};
    std::string out;
    while (pos_ < text_.size() && g_ascii_isalpha(text_[pos_])) {
      out += g_ascii_tolower(text_[pos_]);
      ++pos_;
    }
    return out;
  }

  std::optional<char> sign() {
    if (!skip_cfws() || pos_ >= text_.size()) return std::nullopt;
    if (text_[pos_] != '+' && text_[pos_] != '-') return std::nullopt;
    return text_[pos_++];
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool broken_ = false;
};

constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Minutes east of UTC of an obsolete zone name; unknown names and the military
// letters count as UTC, as RFC 5322 says to treat them.
std::optional<int> named_zone(std::string_view name) {
  struct Zone {
    std::string_view name;
    int minutes;
  };
  static constexpr std::array<Zone, 10> kZones{{{"ut", 0},
                                                {"gmt", 0},
                                                {"est", -300},
                                                {"edt", -240},
                                                {"cst", -360},
                                                {"cdt", -300},
                                                {"mst", -420},
                                                {"mdt", -360},
                                                {"pst", -480},
                                                {"pdt", -420}}};
  if (name.empty() || name.size() > 5) return std::nullopt;
  for (const Zone& zone : kZones) {
    if (zone.name == name) return zone.minutes;
  }
  return 0;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDaysIn{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDaysIn[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> parse_rfc5322_date(std::string_view text) {
  DateReader in(text);
  // [day-of-week ","]
  if (!in.peek('0') && !in.peek('1') && !in.peek('2') && !in.peek('3') && !in.peek('4') &&
      !in.peek('5') && !in.peek('6') && !in.peek('7') && !in.peek('8') && !in.peek('9')) {
    const std::string day_name = in.word();
    bool known = false;
    for (std::string_view d : kDays) known = known || day_name.substr(0, 3) == d;
    if (!known || !in.take(',')) return std::nullopt;
  }
  const auto day = in.number(2);
  const std::string month_name = in.word();
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (month_name == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  int year_digits = 0;
  auto year = in.number(4, &year_digits);
  if (!day || month == 0 || !year) return std::nullopt;
  if (year_digits == 2) {
    *year += *year < 50 ? 2000 : 1900;
  } else if (year_digits == 3) {
    *year += 1900;
  }
  const auto hour = in.number(2);
  if (!hour || !in.take(':')) return std::nullopt;
  const auto minute = in.number(2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (in.peek(':')) {
    in.take(':');
    const auto s = in.number(2);
    if (!s) return std::nullopt;
    second = *s;
  }
  int zone_minutes = 0;
  if (auto sign = in.sign()) {
    int zone_digits = 0;
    const auto zone = in.number(4, &zone_digits);
    if (!zone || zone_digits != 4 || *zone % 100 > 59) return std::nullopt;
    zone_minutes = (*zone / 100) * 60 + *zone % 100;
    if (*sign == '-') zone_minutes = -zone_minutes;
    // "+0000 GMT": a zone name after the numeric zone says the same in words.
    const std::string trailing = in.word();
    if (!trailing.empty() && !named_zone(trailing)) return std::nullopt;
  } else {
    const auto named = named_zone(in.word());
    if (!named) return std::nullopt;
    zone_minutes = *named;
  }
  if (!in.at_end()) return std::nullopt;
  if (*day < 1 || *day > days_in_month(*year, month) || *hour > 23 || *minute > 59 || second > 60 ||
      *year < 1900) {
    return std::nullopt;
  }
  const std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(month), static_cast<unsigned>(*day));
  return days * 86400 + *hour * 3600 + *minute * 60 + std::min(second, 59) -
         static_cast<std::int64_t>(zone_minutes) * 60;
}

}  // namespace velmora::mail_mime::detail
