#include "mail_mime/address_list.hpp"

#include <optional>

#include "mail_mime/gmime_support.hpp"
#include "mail_mime/header_text.hpp"
#include "support/ascii.hpp"

namespace velmora::mail_mime::detail {

namespace {

constexpr int kMaxGroupDepth = 8;

// RFC 5322 atom text as GMime reads it: no specials, no space, no controls;
// 8-bit bytes count as atom text.
bool is_atom(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7F || c == ' ') return false;
  return std::string_view("()<>@,;:\\\".[]").find(c) == std::string_view::npos;
}

// Domain-literal text: anything but brackets, a backslash, CR, space or tab.
bool is_dtext(char c) { return std::string_view("[]\\\r \t").find(c) == std::string_view::npos; }

// An address as read from the list: its words with white space and comments
// taken out, and where reading stopped.
struct AddressText {
  bool ok = false;
  std::size_t at = 0;  // where reading stopped
  std::string addr;
};

// What one address read from a position gave.
struct Read {
  enum Kind { kFailed, kMailbox, kGroup } kind = kFailed;
  std::size_t at = 0;  // where reading goes on
  ListedMailbox mailbox;
};

class ListReader {
 public:
  explicit ListReader(std::string_view text)
      : t_(text.substr(0, text.find('\0'))), places_(places_of(t_, HeaderSyntax::kAddressList)) {}

  std::vector<ListedMailbox> read() {
    std::vector<ListedMailbox> out;
    int depth = 0;
    std::size_t i = skip_cfws(0);
    while (i < t_.size()) {
      if (depth > 0 && t_[i] == ';') {
        --depth;
        i = separators(i + 1);
        continue;
      }
      const Read read = address(i);
      if (read.kind == Read::kFailed) {
        i = item_end(read.at, depth > 0);
      } else {
        i = read.at;
        if (read.kind == Read::kGroup) {
          ++depth;
        } else if (depth <= kMaxGroupDepth) {
          out.push_back(read.mailbox);
        }
      }
      i = separators(i);
    }
    return out;
  }

 private:
  char at(std::size_t i) const { return i < t_.size() ? t_[i] : '\0'; }

  // Quotes, parentheses and brackets open a stretch only where the structure
  // pass found it closed; elsewhere they are plain characters.
  bool opens(std::size_t i) const { return i < t_.size() && places_[i] == Place::kStructure; }

  std::size_t skip_lwsp(std::size_t i) const {
    while (i < t_.size() && ascii_space(t_[i])) ++i;
    return i;
  }

  std::size_t skip_atom(std::size_t i) const {
    while (i < t_.size() && is_atom(t_[i])) ++i;
    return i;
  }

  // Past the comment opening at `i`, which the structure pass found closed.
  std::size_t skip_comment(std::size_t i) const {
    int depth = 1;
    for (++i; i < t_.size() && depth > 0; ++i) {
      if (t_[i] == '\\' && i + 1 < t_.size()) {
        ++i;
      } else if (t_[i] == '(') {
        ++depth;
      } else if (t_[i] == ')') {
        --depth;
      }
    }
    return i;
  }

  std::size_t skip_cfws(std::size_t i) const {
    i = skip_lwsp(i);
    while (at(i) == '(' && opens(i)) i = skip_lwsp(skip_comment(i));
    return i;
  }

  // Past the quoted string opening at `i`, or nullopt where it is left open.
  std::optional<std::size_t> skip_quoted(std::size_t i) const {
    if (!opens(i)) return std::nullopt;
    bool escaped = false;
    for (++i; i < t_.size(); ++i) {
      if (t_[i] == '\\') {
        escaped = !escaped;
      } else if (!escaped && t_[i] == '"') {
        return i + 1;
      } else {
        escaped = false;
      }
    }
    return std::nullopt;
  }

  std::optional<std::size_t> skip_word(std::size_t i) const {
    if (at(i) == '"') return skip_quoted(i);
    const std::size_t end = skip_atom(i);
    return end > i ? std::optional<std::size_t>(end) : std::nullopt;
  }

  // After an address or group: white space, comments and any run of commas.
  std::size_t separators(std::size_t i) const {
    i = skip_cfws(i);
    while (at(i) == ',') i = skip_cfws(i + 1);
    return i;
  }

  // The end of the item that holds `i`: its comma (or, inside a group, its
  // semicolon) outside quotes, comments and literals, or the value's end.
  std::size_t item_end(std::size_t i, bool in_group) const {
    for (; i < t_.size(); ++i) {
      if (places_[i] == Place::kBare && (t_[i] == ',' || (in_group && t_[i] == ';'))) break;
    }
    return i;
  }

  bool valid_utf8(std::size_t begin, std::size_t end) const {
    return g_utf8_validate(t_.data() + begin, static_cast<gssize>(end - begin), nullptr) != 0;
  }

  // A display name or comment as GMime decodes it: 8-bit text in the fallback
  // charsets, quotes and quoted pairs taken out, encoded words decoded.
  std::string decode_name(std::size_t begin, std::size_t length) const {
    const char* text = t_.data() + begin;
    GText buffer(g_utf8_validate(text, static_cast<gssize>(length), nullptr) != 0
                     ? g_strndup(text, length)
                     : g_mime_utils_decode_8bit(decoding_options(), text, length));
    g_mime_utils_unquote_string(buffer.get());
    GText value(g_mime_utils_header_decode_phrase(decoding_options(), buffer.get()));
    return value ? std::string(g_strstrip(value.get())) : std::string();
  }

  // A display name: atoms, quoted strings, comments and dots, and the commas
  // after them (some mailers leave the comma of "Nowak, Anna" unquoted). It
  // ends at the first character that is none of these. A quote left open is
  // passed over with the atom after it.
  struct Phrase {
    std::size_t stop = 0;
    std::size_t length = 0;
  };
  Phrase phrase(std::size_t start) {
    // A read that began at an earlier item and passed over this one ends
    // where it did then: the items between are the same atoms, quoted strings
    // and commas. Such a read ended in no name (a name or group would have
    // taken the items with it), so only its stop is asked for again.
    if (last_phrase_ && start > last_start_ && start <= last_phrase_->stop &&
        at(last_phrase_->stop) != '<' && at(last_phrase_->stop) != ':') {
      return Phrase{last_phrase_->stop, 0};
    }
    Phrase out;
    std::size_t i = start;
    while (i < t_.size()) {
      if (t_[i] == '"') {
        const std::size_t quote = i;
        if (auto end = skip_quoted(i)) {
          i = *end;
        } else {
          i = skip_lwsp(quote + 1);
          const std::size_t end_of_atom = skip_atom(i);
          if (end_of_atom == i) break;
          i = end_of_atom;
        }
      } else {
        const std::size_t end_of_atom = skip_atom(i);
        if (end_of_atom == i) break;
        i = end_of_atom;
      }
      out.length = i - start;
      while (true) {
        i = skip_cfws(i);
        if (at(i) != '.') break;
        ++i;
        out.length = i - start;
      }
      if (at(i) == ',') {
        ++i;
        out.length = i - start;
        i = skip_cfws(i);
      }
    }
    out.stop = skip_cfws(i);
    last_start_ = start;
    last_phrase_ = out;
    return out;
  }

  // A name that begins with a quote left open is read without it.
  bool leading_open_quote(std::size_t start) const {
    if (at(start) != '"' || opens(start)) return false;
    const std::size_t atom = skip_lwsp(start + 1);
    return skip_atom(atom) > atom;
  }

  AddressText fail(std::size_t i) const { return AddressText{false, i, {}}; }

  AddressText address_text(std::size_t i, std::string_view sentinels) const {
    AddressText out;
    // The local part: words joined by dots.
    while (true) {
      const std::size_t word = i;
      const auto end = skip_word(i);
      if (!end || !valid_utf8(word, *end)) return fail(end.value_or(i));
      out.addr.append(t_, word, *end - word);
      i = skip_cfws(*end);
      if (at(i) != '.') break;
      out.addr += '.';
      i = skip_cfws(i + 1);
      if (i >= t_.size()) return fail(i);
    }
    if (i >= t_.size() || sentinels.find(t_[i]) != std::string_view::npos) {
      out.ok = true;
      out.at = i;
      return out;
    }
    if (t_[i] != '@') return fail(i);
    out.addr += '@';
    if (++i >= t_.size()) return fail(i);
    i = skip_cfws(i);
    if (i >= t_.size()) return fail(i);
    return t_[i] == '[' ? domain_literal(i, std::move(out))
                        : dot_atom(i, sentinels, std::move(out));
  }

  AddressText domain_literal(std::size_t i, AddressText out) const {
    out.addr += '[';
    i = skip_lwsp(i + 1);
    while (true) {
      while (i < t_.size() && is_dtext(t_[i])) out.addr += t_[i++];
      i = skip_lwsp(i);
      if (i >= t_.size()) return fail(i);
      if (t_[i] == ']') break;
      if (!is_dtext(t_[i])) return fail(i);
    }
    out.addr += ']';
    out.ok = true;
    out.at = i + 1;
    return out;
  }

  AddressText dot_atom(std::size_t i, std::string_view sentinels, AddressText out) const {
    while (true) {
      const std::size_t atom = i;
      i = skip_atom(i);
      if (i == atom || !valid_utf8(atom, i)) return fail(i);
      out.addr.append(t_, atom, i - atom);
      const std::size_t before_cfws = i;
      i = skip_cfws(i);
      if (at(i) != '.') {
        i = before_cfws;
        break;
      }
      i = skip_cfws(i + 1);
      // A domain may end in a dot, which is dropped.
      if (i >= t_.size() || sentinels.find(t_[i]) != std::string_view::npos) break;
      out.addr += '.';
    }
    out.ok = true;
    out.at = i;
    return out;
  }

  // One domain of a route, as GMime passes over it; whether it held anything.
  bool route_domain(std::size_t& i) const {
    bool got = false;
    while (i < t_.size()) {
      i = skip_cfws(i);
      if (at(i) == '[') {
        got = true;
        i = skip_cfws(i + 1);
        while (i < t_.size() && t_[i] != ']') {
          bool sub = false;
          while (i < t_.size() && t_[i] != '.' && t_[i] != ']') {
            if (is_dtext(t_[i])) {
              ++i;
              sub = true;
            } else if (ascii_space(t_[i])) {
              i = skip_lwsp(i);
            } else {
              break;
            }
          }
          if ((sub && at(i) == '.') || (at(i) != ']' && i < t_.size())) ++i;
        }
        if (at(i) == ']') ++i;
      } else {
        const std::size_t atom = i;
        i = skip_atom(i);
        if (i == atom) break;
        got = true;
      }
      const std::size_t before_cfws = i;
      i = skip_cfws(i);
      if (at(i) != '.') {
        i = before_cfws;
        break;
      }
      ++i;
      got = true;
    }
    return got;
  }

  // An obsolete route ("@a.example,@b.example:") before the address in angle
  // brackets; it is read and dropped.
  bool route(std::size_t& i) const {
    bool ok = true;
    do {
      ++i;
      if (!route_domain(i)) {
        ok = false;
        break;
      }
      i = skip_cfws(i);
      if (at(i) == ',') {
        i = skip_cfws(i + 1);
        while (at(i) == ',') i = skip_cfws(i + 1);
      }
    } while (at(i) == '@');
    if (ok) {
      i = skip_cfws(i);
      if (at(i) == ':') return true;
    }
    while (i < t_.size() && t_[i] != ':' && t_[i] != '>') ++i;
    return false;
  }

  Read mailbox(std::string name, AddressText bare, std::size_t at) const {
    return Read{Read::kMailbox, at, ListedMailbox{std::move(name), std::move(bare.addr)}};
  }

  // The address in angle brackets at `i`, named `name`.
  Read angle_address(std::size_t i, std::string name) const {
    ++i;
    while (at(i) == '<') ++i;
    if (i >= t_.size()) return Read{Read::kFailed, i, {}};
    i = skip_cfws(i);
    if (at(i) == '@') {
      if (!route(i) || at(i) != ':') return Read{Read::kFailed, i, {}};
      i = skip_cfws(i + 1);
    }
    AddressText bare = address_text(i, ",>;");
    if (!bare.ok) return Read{Read::kFailed, bare.at, {}};
    i = skip_cfws(bare.at);
    while (at(i) == '>') ++i;
    return mailbox(std::move(name), std::move(bare), i);
  }

  // A comment after a bare address names it.
  std::string comment_name(std::size_t& i) const {
    if (at(i) != '(' || !opens(i)) return {};
    const std::size_t end = skip_comment(i);
    std::string name = decode_name(i + 1, end - 1 - (i + 1));
    i = end;
    return name;
  }

  Read address(std::size_t start) {
    const Phrase read = phrase(start);
    const char stop = at(read.stop);
    if (stop == '\0' || stop == ',' || stop == '>' || stop == ';') {
      // The whole item was a local part without a domain, or nothing that
      // reads: only what stands before the stop counts.
      const char sentinel[] = {stop == '\0' ? ',' : stop, '\0'};
      AddressText bare = address_text(start, sentinel);
      if (!bare.ok) return Read{Read::kFailed, bare.at, {}};
      std::size_t i = skip_lwsp(bare.at);
      std::string name = comment_name(i);
      if (at(i) == '>') ++i;
      return mailbox(std::move(name), std::move(bare), i);
    }
    if (stop == ':') {
      // A group: its name is not kept, its members stand in its place.
      std::size_t i = read.stop + 1;
      while (at(i) == ':' || ascii_space(at(i))) ++i;
      return Read{Read::kGroup, i, {}};
    }
    std::size_t length = read.length;
    std::size_t angle = read.stop;
    if (stop == '@') {
      AddressText bare = address_text(start, ",>;");
      if (!bare.ok) return Read{Read::kFailed, bare.at, {}};
      std::size_t i = skip_lwsp(bare.at);
      std::string name = comment_name(i);
      i = skip_cfws(i);
      if (at(i) != '<') {
        if (at(i) == '>') ++i;
        return mailbox(std::move(name), std::move(bare), i);
      }
      // "user@example.com <user@example.com>": the address before the
      // brackets is the display name.
      std::size_t end = i;
      while (end > start && ascii_space(t_[end - 1])) --end;
      length = end - start;
      angle = i;
    } else if (stop != '<') {
      return Read{Read::kFailed, read.stop, {}};
    }
    std::size_t phrase_start = start;
    if (leading_open_quote(start) && length > 0) {
      ++phrase_start;
      --length;
    }
    return angle_address(angle, length > 0 ? decode_name(phrase_start, length) : std::string());
  }

  std::string_view t_;
  std::vector<Place> places_;
  std::size_t last_start_ = 0;
  std::optional<Phrase> last_phrase_;
};

}  // namespace

std::vector<ListedMailbox> read_address_list(std::string_view text) {
  return ListReader(text).read();
}

}  // namespace velmora::mail_mime::detail
