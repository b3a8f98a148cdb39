/*
 * Speaks the client side of IMAP in three layers. A parser turns server lines, and any literals
 * they announce, into Response values. Command serialises verb and arguments into segments split
 * at literals, and Client writes them and gathers untagged responses until the completion carrying
 * its own tag. Reader functions then pull typed data (CAPABILITY, LIST, SEARCH, FETCH, COPYUID,
 * APPENDUID, UID sets) out of finished responses. One byte budget per command is shared by
 * reference between Client::run and every Parser it creates. Any failed read or write, or an
 * out-of-order answer, marks the Client broken so later calls are refused.
 */
#include "net/imap.hpp"

#include <algorithm>
#include <charconv>

#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "support/utf8.hpp"

namespace velmora::net::imap {

namespace {

NetError error(NetErrorKind kind, std::string detail) { return NetError{kind, std::move(detail)}; }

// Only a to z change; every other byte passes through unchanged, so the result never depends on
// the locale.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Rejects empty text, signs and spaces, so parse_number refuses "", "+12" and " 7".
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  T value{};
  // from_chars reports overflow, so "4294967296" gives nullopt for uint32_t; the end check
  // requires every byte to be consumed.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return value;
}

// Compares case-insensitively; any other word gives Status::none, which response() takes to mean a
// data response rather than a status response.
Status status_of(std::string_view word) {
  if (ascii_iequals(word, "OK")) return Status::ok;
  if (ascii_iequals(word, "NO")) return Status::no;
  if (ascii_iequals(word, "BAD")) return Status::bad;
  if (ascii_iequals(word, "PREAUTH")) return Status::preauth;
  if (ascii_iequals(word, "BYE")) return Status::bye;
  return Status::none;
}

// Parses the tokens of one response. Lines come from the stream; a literal at
// the end of a line is read and the response goes on with the next line.
class Parser {
 public:
  // limits and budget are held by reference and must outlive the parser; every line (plus two
  // bytes for CRLF) and every literal is subtracted from budget, so several responses read with
  // one budget share one cap.
  Parser(Stream* stream, const Limits& limits, std::size_t& budget)
      : stream_(stream), limits_(limits), budget_(budget) {}

  // Parses a text that holds no literals (a response code's arguments).
  static std::optional<std::vector<Value>> tokens_of(std::string_view text) {
    std::size_t budget = text.size();
    Limits limits;
    // With no stream, a literal in the text fails, so a response code whose arguments hold "{n}"
    // yields nullopt and resp_text leaves its args empty.
    Parser p(nullptr, limits, budget);
    p.line_ = std::string(text);
    std::vector<Value> out;
    auto r = p.values_to_end(out, 0);
    if (failed(r)) return std::nullopt;
    return out;
  }

  NetResult<std::monostate> next_line() {
    // The line is charged at its length plus two, the CRLF, so the budget counts bytes as they
    // arrived on the wire.
    auto line = stream_->read_line(limits_.max_line);
    if (failed(line)) return error_of(line);
    line_ = std::move(std::get<0>(line));
    pos_ = 0;
    return take(line_.size() + 2);
  }

  NetResult<Response> response() {
    auto first = next_line();
    if (failed(first)) return error_of(first);
    Response r;
    // A continuation request is "+" optionally followed by one space and free text; that text is
    // kept unparsed.
    if (!line_.empty() && line_[0] == '+') {
      r.kind = Response::Kind::continuation;
      pos_ = 1;
      if (pos_ < line_.size() && line_[pos_] == ' ') ++pos_;
      r.text = line_.substr(pos_);
      return r;
    }
    if (line_.rfind("* ", 0) == 0) {
      r.kind = Response::Kind::untagged;
      pos_ = 2;
      std::string word = word_until_space();
      if (word.empty()) return bad("untagged response without a keyword");
      // A leading number marks message data such as "* 3 EXISTS" or "* 12 FETCH (...)": the number
      // goes to r.number and the following word, upper-cased, to r.name.
      if (auto n = parse_number<std::uint32_t>(word)) {
        r.number = *n;
        skip_space();
        word = word_until_space();
        if (word.empty()) return bad("numbered response without a keyword");
        r.name = upper(word);
        skip_space();
        auto v = values_to_end(r.data, 0);
        if (failed(v)) return error_of(v);
        return r;
      }
      // Status responses carry resp-text rather than values, e.g. "* OK [UIDVALIDITY 7] ready"
      // gives code UIDVALIDITY with args [7] and text "ready".
      r.status = status_of(word);
      if (r.status != Status::none) {
        resp_text(r);
        return r;
      }
      // Any other keyword is a data response, e.g. "* CAPABILITY IMAP4rev1 UIDPLUS" gives name
      // CAPABILITY and two atoms in data.
      r.name = upper(word);
      skip_space();
      auto v = values_to_end(r.data, 0);
      if (failed(v)) return error_of(v);
      return r;
    }
    // Tagged: tag SP status SP text.
    r.kind = Response::Kind::tagged;
    std::string tag = word_until_space();
    // A tag with nothing after it, such as a bare "V1", is rejected because no status word can
    // follow.
    if (tag.empty() || pos_ >= line_.size()) return bad("a line that is no IMAP response");
    r.tag = std::move(tag);
    skip_space();
    r.status = status_of(word_until_space());
    // PREAUTH and BYE are valid only untagged, so a tagged line using them is a protocol error.
    if (r.status != Status::ok && r.status != Status::no && r.status != Status::bad) {
      return bad("tagged response without OK, NO or BAD");
    }
    resp_text(r);
    return r;
  }

  // A literal inside a value replaces line_ with the next line and resets pos_, so this loop
  // carries on through the continuation until the last line of the response ends.
  NetResult<std::monostate> values_to_end(std::vector<Value>& out, std::size_t depth) {
    for (;;) {
      skip_space();
      if (pos_ >= line_.size()) return std::monostate{};
      auto v = value(depth);
      if (failed(v)) return error_of(v);
      out.push_back(std::move(std::get<0>(v)));
    }
  }

 private:
  NetError bad(const std::string& what) { return error(NetErrorKind::protocol, what); }

  NetResult<std::monostate> take(std::size_t bytes) {
    // Refuses without subtracting, so budget never wraps below zero and a refused read leaves the
    // count as it was.
    if (bytes > budget_) return error(NetErrorKind::too_long, "answer larger than its cap");
    budget_ -= bytes;
    return std::monostate{};
  }

  void skip_space() {
    while (pos_ < line_.size() && line_[pos_] == ' ') ++pos_;
  }

  std::string word_until_space() {
    std::size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] != ' ') ++pos_;
    return line_.substr(start, pos_ - start);
  }

  // "[CODE args] text" or "text" after a status word.
  void resp_text(Response& r) {
    skip_space();
    // A '[' without a closing ']' is left in the plain text; otherwise the code ends at the first
    // ']', e.g. "[COPYUID 9 1:3 10:12] done" gives name COPYUID, raw "9 1:3 10:12" and text
    // "done".
    if (pos_ < line_.size() && line_[pos_] == '[') {
      std::size_t close = line_.find(']', pos_ + 1);
      if (close != std::string::npos) {
        std::string inner = line_.substr(pos_ + 1, close - pos_ - 1);
        ResponseCode code;
        std::size_t sp = inner.find(' ');
        code.name = upper(inner.substr(0, sp));
        if (sp != std::string::npos) {
          code.raw = inner.substr(sp + 1);
          // When raw does not tokenise (an unterminated quote, a literal), args stay empty while
          // raw still holds the text.
          if (auto toks = tokens_of(code.raw)) code.args = std::move(*toks);
        }
        r.code = std::move(code);
        pos_ = close + 1;
        skip_space();
      }
    }
    r.text = line_.substr(std::min(pos_, line_.size()));
    // Marks the whole line consumed, so nothing after resp-text is parsed as values.
    pos_ = line_.size();
  }

  NetResult<Value> value(std::size_t depth) {
    // Every caller has already checked pos_ against the line's end, so line_[pos_] is a real byte.
    char c = line_[pos_];
    // Each opening parenthesis raises the depth by one: a top-level list is depth 1, and list()
    // checks it against max_depth before reading.
    if (c == '(') return list(depth + 1);
    if (c == '"') return quoted();
    if (c == '{') return literal_value();
    if (c == ')') return bad("unexpected ')'");
    return atom();
  }

  NetResult<Value> list(std::size_t depth) {
    // With max_depth 2, "((x))" parses but "(((x)))" fails at the third parenthesis.
    if (depth > limits_.max_depth) return bad("lists nested too deeply");
    ++pos_;  // '('
    Value v;
    v.kind = Value::Kind::list;
    for (;;) {
      skip_space();
      if (pos_ >= line_.size()) return bad("unterminated list");
      if (line_[pos_] == ')') {
        ++pos_;
        return v;
      }
      auto item = value(depth);
      if (failed(item)) return error_of(item);
      v.items.push_back(std::move(std::get<0>(item)));
    }
  }

  NetResult<Value> quoted() {
    ++pos_;  // opening quote
    Value v;
    v.kind = Value::Kind::string;
    while (pos_ < line_.size()) {
      char c = line_[pos_++];
      if (c == '"') return v;
      // A backslash keeps the next byte and drops itself, so "a\"b" gives a"b.
      if (c == '\\' && pos_ < line_.size()) c = line_[pos_++];
      v.text.push_back(c);
    }
    return bad("unterminated quoted string");
  }

  // "{n}" must end the line; the n bytes follow, then the rest of the response
  // on the next line.
  NetResult<Value> literal_value() {
    std::size_t close = line_.find('}', pos_);
    // "{n}" must be the last thing on its line: "{5} x" is rejected, since the literal's bytes
    // follow the CRLF.
    if (close == std::string::npos || close + 1 != line_.size()) return bad("malformed literal");
    auto size =
        parse_number<std::uint64_t>(std::string_view(line_).substr(pos_ + 1, close - pos_ - 1));
    if (!size) return bad("malformed literal size");
    // The size is checked against max_literal and then charged to the budget before anything is
    // read, so an oversized literal is refused without reading its bytes.
    if (*size > limits_.max_literal) {
      return error(NetErrorKind::too_long, "literal of " + std::to_string(*size) +
                                               " bytes above the cap of " +
                                               std::to_string(limits_.max_literal));
    }
    if (!stream_) return bad("literal where none may be");
    auto t = take(static_cast<std::size_t>(*size));
    if (failed(t)) return error_of(t);
    auto data = stream_->read_exact(static_cast<std::size_t>(*size));
    if (failed(data)) return error_of(data);
    Value v;
    v.kind = Value::Kind::string;
    v.literal = true;
    v.text = std::move(std::get<0>(data));
    // The response continues on a fresh line after the n bytes, e.g. "* 1 FETCH (BODY[] {3}", then
    // "abc", then ")"; reading it here lets the enclosing list find its ')'.
    auto more = next_line();
    if (failed(more)) return error_of(more);
    return v;
  }

  // An atom; a "[...]" inside it (BODY[HEADER.FIELDS (FROM)]) is taken whole,
  // spaces and parentheses included.
  NetResult<Value> atom() {
    std::size_t start = pos_;
    // Inside brackets every byte belongs to the atom, so "BODY[HEADER.FIELDS (FROM)]" and
    // "BODY[]<0>" are each one atom.
    int brackets = 0;
    while (pos_ < line_.size()) {
      char c = line_[pos_];
      if (brackets > 0) {
        if (c == '[') ++brackets;
        if (c == ']') --brackets;
        ++pos_;
        continue;
      }
      // Outside brackets a space, parenthesis, quote or brace ends the atom; ']' does not, so it
      // stays part of the text.
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{') break;
      if (c == '[') ++brackets;
      ++pos_;
    }
    if (brackets > 0) return bad("unterminated '[' in an atom");
    if (pos_ == start) return bad("empty atom");
    Value v;
    v.text = line_.substr(start, pos_ - start);
    // NIL, in any case, becomes a nil value with empty text, so string() and number32() give
    // nullopt for it.
    v.kind = ascii_iequals(v.text, "NIL") ? Value::Kind::nil : Value::Kind::atom;
    if (v.kind == Value::Kind::nil) v.text.clear();
    return v;
  }

  Stream* stream_;
  const Limits& limits_;
  // Borrowed from the caller; tokens_of points it at a local sized to its text.
  std::size_t& budget_;
  std::string line_;
  std::size_t pos_ = 0;
};

bool has_line_break_or_nul(std::string_view s) {
  // The explicit length 3 makes the embedded NUL part of the searched set.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_seven_bit(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// ---------------------------------------------------------------- values

bool Value::atom_is(std::string_view name) const {
  // Only atoms match, so a quoted "INBOX" never equals atom INBOX.
  return kind == Kind::atom && ascii_iequals(text, name);
}

std::optional<std::string_view> Value::string() const {
  // Atoms and strings, literals included, give text; nil and lists give nullopt.
  if (kind == Kind::atom || kind == Kind::string) return std::string_view(text);
  return std::nullopt;
}

std::optional<std::uint32_t> Value::number32() const {
  // Only atoms count, so a quoted "12" is no number; zero passes here and callers that need a UID
  // reject it themselves.
  if (kind != Kind::atom) return std::nullopt;
  return parse_number<std::uint32_t>(text);
}

std::optional<std::uint64_t> Value::number64() const {
  if (kind != Kind::atom) return std::nullopt;
  return parse_number<std::uint64_t>(text);
}

NetResult<Response> read_response(Stream& stream, const Limits& limits, std::size_t& budget) {
  Parser parser(&stream, limits, budget);
  return parser.response();
}

// ---------------------------------------------------------------- commands

std::string quote(std::string_view text) {
  // Only backslash and double quote are escaped; segments() has already refused CR, LF and NUL,
  // and sends non-ASCII text as a literal instead.
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Command::Command(std::string verb) : verb_(std::move(verb)) {}

Command::~Command() {
  // Parts are wiped only once secret() has marked the command, and then every part is wiped, not
  // only the secret one.
  if (!sensitive_) return;
  for (Part& p : parts_) crypto::wipe(p.data);
}

Command& Command::atom(std::string_view text) {
  parts_.push_back({PartKind::atom, std::string(text)});
  return *this;
}

Command& Command::astring(std::string_view text) {
  parts_.push_back({PartKind::astring, std::string(text)});
  return *this;
}

Command& Command::secret(std::string_view text) {
  // Marks the whole command sensitive, so segments and the parts are wiped; the text itself is
  // sent like any astring.
  sensitive_ = true;
  return astring(text);
}

Command& Command::literal(std::string_view bytes) {
  parts_.push_back({PartKind::literal, std::string(bytes)});
  return *this;
}

// Splits the command into pieces written one after another: each piece but the last ends with a
// literal announcement, and the next begins with that literal's bytes. For tag V3, LOGIN, astring
// "user" and secret "pässword" (9 bytes in UTF-8) this gives "V3 LOGIN \"user\" {9}\r\n" and
// "pässword\r\n".
NetResult<std::vector<std::string>> Command::segments(std::string_view tag) const {
  if (tag.empty() || has_line_break_or_nul(tag) || verb_.empty() || has_line_break_or_nul(verb_)) {
    return error(NetErrorKind::refused, "malformed command");
  }
  std::vector<std::string> out;
  std::string current;
  // Failing midway wipes the pieces already built when the command is sensitive, so no copy of the
  // secret outlives the refusal.
  auto refuse = [&](std::string why) -> NetError {
    if (sensitive_) {
      for (auto& s : out) crypto::wipe(s);
      crypto::wipe(current);
    }
    return error(NetErrorKind::refused, std::move(why));
  };
  current.append(tag).append(" ").append(verb_);
  auto add_literal = [&](const std::string& data) {
    current.append(" {").append(std::to_string(data.size())).append("}\r\n");
    out.push_back(std::move(current));
    current = data;
  };
  for (const Part& p : parts_) {
    switch (p.kind) {
      case PartKind::atom:
        // An atom is sent bare, so it may not be empty.
        if (p.data.empty() || has_line_break_or_nul(p.data)) {
          return refuse("an argument of " + verb_ + " cannot be sent");
        }
        current.append(" ").append(p.data);
        break;
      case PartKind::astring:
        if (has_line_break_or_nul(p.data)) {
          return refuse("an argument of " + verb_ + " holds CR, LF or NUL");
        }
        // Seven-bit text goes quoted on the same line; anything else becomes a literal.
        if (is_seven_bit(p.data)) {
          current.append(" ").append(quote(p.data));
        } else {
          add_literal(p.data);
        }
        break;
      case PartKind::literal:
        // A literal may carry CR and LF, since its length is announced, but never NUL.
        if (p.data.find('\0') != std::string::npos) {
          return refuse("a literal of " + verb_ + " holds NUL");
        }
        add_literal(p.data);
        break;
    }
  }
  current.append("\r\n");
  out.push_back(std::move(current));
  return out;
}

// ---------------------------------------------------------------- client

Client::Client(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

void Client::close() {
  if (stream_) stream_->close();
  stream_.reset();
}

NetResult<std::string> Client::read_greeting(std::size_t max_line) {
  if (broken()) return error(NetErrorKind::closed, "connection is closed");
  auto line = stream_->read_line(max_line);
  // The greeting is returned as a raw line; a failed read breaks the client because the stream's
  // position is then unknown.
  if (failed(line)) broken_ = true;
  return line;
}

NetResult<Response> Client::next(const Limits& limits, std::size_t& budget) {
  auto r = read_response(*stream_, limits, budget);
  // Any failed read or parse leaves the stream at an unknown point, so the client is marked broken
  // and later calls are refused.
  if (failed(r)) broken_ = true;
  return r;
}

NetResult<Reply> Client::run(const Command& command, const Limits& limits) {
  if (broken()) return error(NetErrorKind::closed, "connection is closed");
  // Tags run V1, V2, and so on; the counter advances even when the command is then refused unsent.
  std::string tag = "V" + std::to_string(++counter_);
  auto built = command.segments(tag);
  if (failed(built)) return error_of(built);  // nothing was sent; the connection stays usable
  auto& segments = std::get<0>(built);
  // Wipes the built segments on every return path of run when the command is sensitive.
  struct Wiper {
    std::vector<std::string>& parts;
    bool on;
    ~Wiper() {
      if (on) {
        for (auto& s : parts) crypto::wipe(s);
      }
    }
  } wiper{segments, command.sensitive()};

  // One budget for the whole command: all its lines and literals together may not exceed
  // max_total.
  std::size_t budget = limits.max_total;
  Reply reply;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto w = stream_->write_all(segments[i]);
    if (failed(w)) {
      broken_ = true;
      return error_of(w);
    }
    // Only pieces that end with a literal announcement wait for a go-ahead; the last one does not.
    if (i + 1 == segments.size()) break;
    // A literal was announced: wait for the go-ahead, or for the refusal.
    for (;;) {
      auto r = next(limits, budget);
      if (failed(r)) return error_of(r);
      Response& resp = std::get<0>(r);
      if (resp.kind == Response::Kind::continuation) break;
      // A completion here means the server refused the literal (for example with NO); it is
      // returned as an ordinary reply, the rest is never sent, and the client is not broken.
      if (resp.kind == Response::Kind::tagged) {
        if (resp.tag != tag) {
          broken_ = true;
          return error(NetErrorKind::protocol, "completion for another command");
        }
        reply.completion = std::move(resp);
        return reply;
      }
      reply.untagged.push_back(std::move(resp));
    }
  }
  for (;;) {
    auto r = next(limits, budget);
    if (failed(r)) return error_of(r);
    Response& resp = std::get<0>(r);
    // Nothing is left to send, so a continuation request means the exchange is out of step.
    if (resp.kind == Response::Kind::continuation) {
      broken_ = true;
      return error(NetErrorKind::protocol, "unexpected continuation request");
    }
    if (resp.kind == Response::Kind::tagged) {
      // A completion carrying another tag means responses cannot be matched to commands any more,
      // so the client is broken.
      if (resp.tag != tag) {
        broken_ = true;
        return error(NetErrorKind::protocol, "completion for another command");
      }
      reply.completion = std::move(resp);
      return reply;
    }
    reply.untagged.push_back(std::move(resp));
  }
}

NetResult<Reply> require_ok(NetResult<Reply> reply) {
  // Network and protocol errors pass through unchanged; only a completed reply whose completion is
  // not OK becomes a rejected error.
  if (failed(reply)) return reply;
  const Reply& r = std::get<0>(reply);
  if (!r.ok()) {
    return error(
        NetErrorKind::rejected,
        std::string(r.completion.status == Status::no ? "NO" : "BAD") + " from the server");
  }
  return reply;
}

// ---------------------------------------------------------------- readers

std::optional<std::uint32_t> code_number(const Response& response, std::string_view code) {
  // The name is matched exactly, which works because the parser upper-cases code names, e.g.
  // "[UIDNEXT 42]" gives 42.
  if (!response.code || response.code->name != code || response.code->args.empty()) {
    return std::nullopt;
  }
  return response.code->args.front().number32();
}

std::optional<std::uint32_t> code_number(const Reply& reply, std::string_view code) {
  for (const Response& r : reply.untagged) {
    // Data responses carry no response code, so only status responses are searched; the first
    // match wins, before the completion.
    if (r.status == Status::none) continue;
    if (auto n = code_number(r, code)) return n;
  }
  return code_number(reply.completion, code);
}

// E.g. "[APPENDUID 38505 3955]"; validity 0 is refused, and the UID part may be a set of up to
// 1,000,000 UIDs, kept as its text.
std::optional<AppendUid> append_uid(const Response& response) {
  if (!response.code || response.code->name != "APPENDUID") return std::nullopt;
  const auto& a = response.code->args;
  if (a.size() != 2) return std::nullopt;
  auto validity = a[0].number32();
  if (!validity || *validity == 0 || a[1].kind != Value::Kind::atom) return std::nullopt;
  if (!expand_uid_set(a[1].text, 1'000'000)) return std::nullopt;
  return AppendUid{*validity, a[1].text};
}

namespace {

// A COPYUID token as an atom's text, with one leading "+" dropped from a plain
// number ("+12" is 12; some servers write the sign). A range or list keeps its
// "+" and is then no UID set at all.
std::optional<std::string_view> copyuid_token(const Value& value) {
  if (value.kind != Value::Kind::atom) return std::nullopt;
  std::string_view text = value.text;
  if (text.starts_with('+') && all_digits(text.substr(1))) text.remove_prefix(1);
  return text;
}

}  // namespace

// Any COPYUID that fails to parse, or that differs from an earlier one, makes the whole answer
// nullopt rather than picking one; e.g. the same "[COPYUID 7 1:3 20:22]" untagged and in the
// completion yields that one value.
std::optional<CopyUid> copy_uid(const Reply& reply) {
  // Every COPYUID of the answer must be well formed and all must agree; an
  // answer whose status texts are not UTF-8 is not trusted at all.
  std::optional<CopyUid> found;
  bool refused = false;
  auto read = [&](const Response& response) {
    // Checked before the code name, so one non-UTF-8 text refuses the answer even if it carries no
    // COPYUID.
    if (!utf8::valid(response.text) || (response.code && !utf8::valid(response.code->raw))) {
      refused = true;
      return;
    }
    if (!response.code || response.code->name != "COPYUID") return;
    const auto& a = response.code->args;
    std::optional<std::string_view> tokens[3];
    // With other than three arguments all tokens stay empty and the check below refuses the
    // answer.
    if (a.size() == 3) {
      for (std::size_t i = 0; i < 3; ++i) tokens[i] = copyuid_token(a[i]);
    }
    auto validity = tokens[0] ? parse_number<std::uint32_t>(*tokens[0]) : std::nullopt;
    if (!validity || *validity == 0 || !tokens[1] || !tokens[2] ||
        !expand_uid_set(*tokens[1], 1'000'000) || !expand_uid_set(*tokens[2], 1'000'000)) {
      refused = true;
      return;
    }
    CopyUid copy{*validity, std::string(*tokens[1]), std::string(*tokens[2])};
    if (found && (found->uid_validity != copy.uid_validity || found->source != copy.source ||
                  found->destination != copy.destination)) {
      refused = true;
    }
    found = std::move(copy);
  };
  // Servers send it in an untagged OK before the completion (UID MOVE) or in
  // the completion itself (UID COPY).
  for (const Response& r : reply.untagged) {
    // Only untagged OK responses are read, so texts of untagged NO, BAD or BYE are not checked.
    if (r.status == Status::ok) read(r);
  }
  read(reply.completion);
  if (refused) return std::nullopt;
  return found;
}

std::vector<std::string> capabilities(const Response& response) {
  std::vector<std::string> out;
  const std::vector<Value>* source = nullptr;
  // Reads either an OK code "[CAPABILITY ...]" or an untagged "* CAPABILITY ..." line; non-atoms
  // are skipped and names upper-cased.
  if (response.code && response.code->name == "CAPABILITY") {
    source = &response.code->args;
  } else if (response.kind == Response::Kind::untagged && response.name == "CAPABILITY") {
    source = &response.data;
  }
  if (!source) return out;
  for (const Value& v : *source) {
    if (v.kind == Value::Kind::atom) out.push_back(upper(v.text));
  }
  return out;
}

// Keeps the order the set names: "3:1,5" gives [3, 2, 1, 5]. Zero, '*', empty text and empty
// pieces such as "1,,2" or a trailing "1," all give nullopt.
std::optional<std::vector<std::uint32_t>> expand_uid_set(std::string_view set,
                                                         std::size_t max_count) {
  std::vector<std::uint32_t> out;
  if (set.empty()) return std::nullopt;
  std::size_t pos = 0;
  while (pos <= set.size()) {
    std::size_t comma = set.find(',', pos);
    std::string_view piece =
        set.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    std::size_t colon = piece.find(':');
    auto a = parse_number<std::uint32_t>(piece.substr(0, colon));
    if (!a || *a == 0) return std::nullopt;
    std::uint32_t b = *a;
    if (colon != std::string_view::npos) {
      auto parsed = parse_number<std::uint32_t>(piece.substr(colon + 1));
      if (!parsed || *parsed == 0) return std::nullopt;
      b = *parsed;
    }
    std::uint32_t lo = std::min(*a, b), hi = std::max(*a, b);
    // Counts in 64 bits so "1:4294967295" cannot overflow; the range must fit what is left of
    // max_count, e.g. with 1,000,000, "1:1000001" is refused.
    if (static_cast<std::uint64_t>(hi - lo) + 1 > max_count - std::min(max_count, out.size())) {
      return std::nullopt;
    }
    // A range is written low to high or high to low; keep the order it names.
    if (*a <= b) {
      for (std::uint64_t n = lo; n <= hi; ++n) out.push_back(static_cast<std::uint32_t>(n));
    } else {
      // Counts down from hi + 1 in 64 bits, so n never wraps below lo; "3:1" pushes 3, 2, 1.
      for (std::uint64_t n = hi + 1; n-- > lo;) out.push_back(static_cast<std::uint32_t>(n));
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// E.g. "* LIST (\HasNoChildren) "/" INBOX" gives one attribute, delimiter "/", name INBOX; a NIL
// delimiter leaves it empty, and the name may be an atom, quoted or a literal.
std::optional<ListEntry> list_entry(const Response& response) {
  if (response.kind != Response::Kind::untagged || response.name != "LIST") return std::nullopt;
  const auto& d = response.data;
  if (d.size() != 3 || !d[0].is_list()) return std::nullopt;
  ListEntry e;
  for (const Value& a : d[0].items) {
    if (a.kind != Value::Kind::atom) return std::nullopt;
    e.attributes.push_back(a.text);
  }
  if (d[1].kind == Value::Kind::string) {
    e.delimiter = d[1].text;
  } else if (!d[1].is_nil()) {
    return std::nullopt;
  }
  auto name = d[2].string();
  if (!name) return std::nullopt;
  e.name = std::string(*name);
  return e;
}

std::optional<std::vector<std::uint32_t>> search_numbers(const Response& response) {
  // A bare "* SEARCH" gives an empty vector, not nullopt; any zero or non-number refuses the whole
  // response.
  if (response.kind != Response::Kind::untagged || response.name != "SEARCH") return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(response.data.size());
  for (const Value& v : response.data) {
    if (v.is_list()) continue;  // "(MODSEQ n)" of CONDSTORE
    auto n = v.number32();
    if (!n || *n == 0) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

const Value* FetchData::find(std::string_view name) const {
  // Exact name, case-insensitive; the first matching item wins.
  for (const FetchItem& item : items) {
    if (ascii_iequals(item.name, name)) return &item.value;
  }
  return nullptr;
}

const Value* FetchData::section(std::string_view name) const {
  for (const FetchItem& item : items) {
    const std::string_view item_name(item.name);
    // Matches by prefix, so section("BODY[]") finds "BODY[]" or "BODY[]<0>" but not "BODY[]<100>"
    // or "BODY[]X".
    if (item_name.size() < name.size() || !ascii_iequals(item_name.substr(0, name.size()), name)) {
      continue;
    }
    const std::string_view origin = item_name.substr(name.size());
    if (origin.empty()) return &item.value;
    // "<0>", the origin octet of a partial fetch from the start.
    if (origin.size() >= 3 && origin.front() == '<' && origin.back() == '>' &&
        std::all_of(origin.begin() + 1, origin.end() - 1, [](char c) { return c == '0'; })) {
      return &item.value;
    }
  }
  return nullptr;
}

std::optional<std::uint32_t> FetchData::uid() const {
  const Value* v = find("UID");
  if (!v) return std::nullopt;
  auto n = v->number32();
  // A UID of zero is treated as absent.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// E.g. "* 4 FETCH (UID 17 FLAGS (\Seen))" gives sequence 4 and items UID → 17 and FLAGS → list;
// item names must be atoms, come in pairs and are stored upper-cased.
std::optional<FetchData> fetch_data(const Response& response) {
  if (response.kind != Response::Kind::untagged || response.name != "FETCH" || !response.number ||
      response.data.size() != 1 || !response.data[0].is_list()) {
    return std::nullopt;
  }
  const auto& items = response.data[0].items;
  if (items.size() % 2 != 0) return std::nullopt;
  FetchData out;
  out.sequence = *response.number;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    if (items[i].kind != Value::Kind::atom) return std::nullopt;
    out.items.push_back(FetchItem{upper(items[i].text), items[i + 1]});
  }
  return out;
}

}  // namespace velmora::net::imap
