/*
 * Turns an HTML body into wrapped plain text in three stages. Input longer than a fixed byte bound
 * is cut first. A cheap tag scan then estimates gumbo's open-element depth, its list of active
 * formatting elements and the attribute counts, and rejects the document before parsing if any
 * bound is passed. Only after that does gumbo build the tree. Renderer walks the tree depth-first
 * and gathers inline text in a paragraph buffer; each block boundary flushes that buffer into
 * wrapped lines, with prefixes taken from a stack of list, quote and definition frames. finish()
 * then appends the collected link targets as numbered notes. Any bound that is passed makes
 * render_html_as_text return nullopt, which html_to_preview_text turns into a fixed text with
 * `failed` set.
 */
#include "mail_mime/html_text.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gumbo.h>

#include "mail_mime/texts.hpp"
#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace velmora::mail_mime {

namespace {

// The HTML tree builder spends time in proportion to the depth of the open
// element stack for every tag, and re-opens every unclosed formatting element
// in each new block. Both are bounded before gumbo sees the document.
constexpr std::size_t kMaxEstimatedDepth = 512;
// Counts only real formatting entries in the estimate's list; marker entries are left out of this
// count but still add to the depth sum checked against kMaxEstimatedDepth.
constexpr std::size_t kMaxActiveFormatting = 64;
// The renderer's own recursion bound (the estimate above is approximate).
constexpr int kMaxRenderDepth = 1024;
// gumbo checks each attribute against the element's earlier ones, so one
// element with tens of thousands of attributes costs seconds; and every
// attribute costs memory. No real mail comes near either bound.
constexpr std::size_t kMaxAttributesPerElement = 512;
// A running total over the whole document, end tags included, kept in
// NestingEstimate::attributes_.
constexpr std::size_t kMaxAttributes = 250'000;
// The text form is cut at 2,000,000 characters anyway; the parser never needs
// more HTML than that to fill it, and a longer document only costs time and
// memory (a 10 MB page took seconds and hundreds of megabytes).
constexpr std::size_t kMaxParsedHtmlBytes = 2'000'000;

// ASCII letters only: a "<" followed by anything else (after an optional "/") is taken as text,
// not as a tag.
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Void elements never enter the estimated stack: start() returns before pushing them, after
// applying any implied closes.
bool is_void(std::string_view n) {
  return one_of(n, {"area",   "base",     "br",      "col",   "embed",  "hr",      "img",
                    "input",  "link",     "meta",    "param", "source", "track",   "wbr",
                    "keygen", "basefont", "bgsound", "frame", "image",  "menuitem"});
}

// The content of these elements runs to their matching end tag, so within_limits skips it and no
// tags inside are counted.
bool is_raw_text(std::string_view n) {
  return one_of(n, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
                    "noscript"});
}

bool is_formatting(std::string_view n) {
  return one_of(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                    "strong", "tt", "u"});
}

// When scoped, close_nearest stops at these. For example, a "div" inside a table cell does not
// close a "p" that was opened outside the cell.
bool is_scope_marker(std::string_view n) {
  return one_of(n, {"html", "table", "td", "th", "caption", "marquee", "object", "applet",
                    "template", "button"});
}

// Start tags that close an open "p" in scope before they are pushed.
bool closes_p(std::string_view n) {
  return one_of(
      n,
      {"address", "article", "aside",    "blockquote", "center", "details", "dialog",   "dir",
       "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "form",     "h1",
       "h2",      "h3",      "h4",       "h5",         "h6",     "header",  "hgroup",   "hr",
       "main",    "menu",    "nav",      "ol",         "p",      "pre",     "section",  "summary",
       "table",   "ul",      "li",       "dd",         "dt",     "listing", "plaintext"});
}

// `word` must already be lowercase, because only `s` is lowered. Returns false when the word would
// run past the end; for example, iequal_at("</SCRIPT>", 2, "script") is true.
bool iequal_at(std::string_view s, std::size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(s[at + i]) != word[i]) return false;
  }
  return true;
}

// A cheap tag scan that estimates how deep gumbo's tree and how long its list
// of active formatting elements would grow. Errs on the generous side.
class NestingEstimate {
 public:
  // One pass over the text, returning false as soon as any bound is passed. Comments are skipped
  // to "-->", "<!" and "<?" constructs to the next ">", end tags pop the estimated stack and start
  // tags push onto it.
  bool within_limits(std::string_view html) {
    const std::size_t n = html.size();
    std::size_t i = 0;
    while (i < n) {
      const std::size_t lt = html.find('<', i);
      if (lt == std::string_view::npos) break;
      i = lt + 1;
      if (i >= n) break;
      // compare clamps its count at the end of the view, so a "<" near the end of the text cannot
      // read past it.
      if (html.compare(i, 3, "!--") == 0) {
        const std::size_t end = html.find("-->", i + 3);
        i = end == std::string_view::npos ? n : end + 3;
        continue;
      }
      if (html[i] == '!' || html[i] == '?') {
        const std::size_t end = html.find('>', i);
        i = end == std::string_view::npos ? n : end + 1;
        continue;
      }
      bool end_tag = false;
      if (html[i] == '/') {
        end_tag = true;
        ++i;
      }
      // A "<" or "</" not followed by a letter is text; the scan goes on from just after it.
      if (i >= n || !alpha(html[i])) continue;
      std::string name;
      // The name ends at ">", "/" or white space, so "<br/>" gives "br" and "<P class=x>" gives
      // "p".
      while (i < n && html[i] != '>' && html[i] != '/' && html[i] != ' ' && html[i] != '\t' &&
             html[i] != '\n' && html[i] != '\r' && html[i] != '\f') {
        name += ascii_lower(html[i]);
        ++i;
      }
      const std::size_t attrs_begin = i;
      // Quoted attribute values may hold ">", so they are skipped whole. An unclosed quote runs to
      // the end of the text.
      while (i < n && html[i] != '>') {
        if (html[i] == '"' || html[i] == '\'') {
          const std::size_t close = html.find(html[i], i + 1);
          i = close == std::string_view::npos ? n : close + 1;
        } else {
          ++i;
        }
      }
      const std::string_view attrs = html.substr(attrs_begin, std::min(i, n) - attrs_begin);
      if (i < n) ++i;
      // End tags are counted too, since their attributes still reach gumbo.
      const std::size_t attributes = count_attributes(attrs);
      attributes_ += attributes;
      if (attributes > kMaxAttributesPerElement || attributes_ > kMaxAttributes) return false;
      if (end_tag) {
        end(name);
        continue;
      }
      // After "plaintext" the whole rest of the document is text, so nothing further can nest.
      if (name == "plaintext") break;
      if (is_raw_text(name)) {
        // Finds the next "</" followed by this element's name in any case, for example "</SCRIPT"
        // for "script", and leaves i there so the next round reads it as the end tag. "</b" inside
        // a script is passed over.
        std::size_t k = i;
        while (true) {
          k = html.find("</", k);
          if (k == std::string_view::npos || iequal_at(html, k + 2, name)) break;
          k += 2;
        }
        i = k == std::string_view::npos ? n : k;
        continue;
      }
      if (!start(name, attrs)) return false;
    }
    return true;
  }

 private:
  // One entry of the estimated list of active formatting elements. The raw attribute text takes
  // part in the three-identical-entries rule.
  struct Active {
    std::string name;  // empty for a marker
    std::string attrs;
  };

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

  // How many attributes the text between a tag's name and its ">" holds.
  static std::size_t count_attributes(std::string_view attrs) {
    std::size_t count = 0;
    std::size_t i = 0;
    const std::size_t n = attrs.size();
    while (i < n) {
      while (i < n && (space(attrs[i]) || attrs[i] == '/')) ++i;
      if (i >= n) break;
      ++count;
      while (i < n && !space(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') ++i;
      while (i < n && space(attrs[i])) ++i;
      if (i < n && attrs[i] == '=') {
        ++i;
        while (i < n && space(attrs[i])) ++i;
        if (i < n && (attrs[i] == '"' || attrs[i] == '\'')) {
          const std::size_t close = attrs.find(attrs[i], i + 1);
          i = close == std::string_view::npos ? n : close + 1;
        } else {
          while (i < n && !space(attrs[i])) ++i;
        }
      }
    }
    return count;
  }

  // Never reset: one NestingEstimate is made for each call of render_html_as_text, so this is the
  // document's total.
  std::size_t attributes_ = 0;

  // Applies a subset of the tree builder's implied end tags, pushes the element, then checks both
  // bounds. Returns false when the element would pass either of them.
  bool start(const std::string& name, std::string_view attrs) {
    // A new item closes the previous one, unless a list or a scope marker stands between them.
    if (name == "li") close_nearest({"li"}, {"ul", "ol"});
    if (name == "dd" || name == "dt") close_nearest({"dd", "dt"}, {"dl"});
    // Table structure closes open cells and rows up to its own table.
    if (name == "tr") close_nearest({"tr"}, {"table"}, false);
    if (name == "td" || name == "th") close_nearest({"td", "th"}, {"tr", "table"}, false);
    if (name == "tbody" || name == "thead" || name == "tfoot") {
      close_nearest({"tbody", "thead", "tfoot"}, {"table"}, false);
    }
    // An "option" directly on top is closed by the next one.
    if (name == "option" && !stack_.empty() && stack_.back() == "option") pop_to(stack_.size() - 1);
    // A new link closes any open link in scope and drops the latest "a" entry after the last
    // marker, so nested anchors never pile up.
    if (name == "a") {
      close_nearest({"a"}, {});
      for (std::size_t k = active_.size(); k-- > 0 && !active_[k].name.empty();) {
        if (active_[k].name == "a") {
          active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k));
          break;
        }
      }
    }
    // Runs after the list and table closes above, so a "p" still open inside them is reached as
    // well.
    if (closes_p(name)) close_nearest({"p"}, {});
    if (is_void(name)) return true;

    if (is_formatting(name)) {
      // Three identical entries after the last marker at most (the HTML rule).
      std::size_t same = 0;
      std::size_t earliest = active_.size();
      for (std::size_t k = active_.size(); k-- > 0 && !active_[k].name.empty();) {
        if (active_[k].name == name && active_[k].attrs == attrs) {
          ++same;
          earliest = k;
        }
      }
      if (same >= 3) active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(earliest));
      active_.push_back({name, std::string(attrs)});
    } else if (is_marker_element(name)) {
      active_.push_back({});
    }
    stack_.push_back(name);
    const auto formatting = static_cast<std::size_t>(std::count_if(
        active_.begin(), active_.end(), [](const Active& a) { return !a.name.empty(); }));
    // The whole active list is added to the depth, because gumbo re-opens its entries in each new
    // block.
    return stack_.size() + active_.size() <= kMaxEstimatedDepth &&
           formatting <= kMaxActiveFormatting;
  }

  // A formatting end tag removes the latest entry of that name after the last marker. The stack is
  // then popped to the nearest open element of that name, searched without scope; an end tag that
  // matches nothing changes nothing.
  void end(const std::string& name) {
    if (is_formatting(name)) {
      for (std::size_t k = active_.size(); k-- > 0 && !active_[k].name.empty();) {
        if (active_[k].name == name) {
          active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k));
          break;
        }
      }
    }
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k] == name) {
        pop_to(k);
        return;
      }
    }
  }

  // Closes the elements from index k up; a closed cell (or other marker
  // element) takes its formatting entries with it.
  void pop_to(std::size_t k) {
    // Each popped marker element also removes active entries down to, and including, the nearest
    // marker.
    while (stack_.size() > k) {
      if (is_marker_element(stack_.back())) {
        while (!active_.empty()) {
          const bool marker = active_.back().name.empty();
          active_.pop_back();
          if (marker) break;
        }
      }
      stack_.pop_back();
    }
  }

  // The same elements for which start() pushes a marker, so pop_to can pair each one with its
  // marker.
  static bool is_marker_element(std::string_view n) {
    return one_of(n, {"td", "th", "caption", "marquee", "object", "applet", "template"});
  }

  // Searches from the top of the stack. Finding a target pops it and everything above it. A stop
  // element, or a scope marker when `scoped`, ends the search and nothing is closed.
  void close_nearest(std::initializer_list<std::string_view> targets,
                     std::initializer_list<std::string_view> stops, bool scoped = true) {
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const std::string& open = stack_[k];
      if (std::find(targets.begin(), targets.end(), open) != targets.end()) {
        pop_to(k);
        return;
      }
      if ((scoped && is_scope_marker(open)) ||
          std::find(stops.begin(), stops.end(), open) != stops.end()) {
        return;
      }
    }
  }

  std::vector<std::string> stack_;
  std::vector<Active> active_;
};

// U+00A0 is treated as collapsible space in rendered text, like ASCII white space.
bool html_space(char32_t cp) {
  return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r' || cp == 0xA0;
}

// Only spaces and tabs are removed, so a blank line inside a quote keeps ">" without its trailing
// space.
std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// nullptr when the attribute is absent. The returned text belongs to gumbo's output and is only
// read while walk() runs.
const char* attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* attr = gumbo_get_attribute(&element.attributes, name);
  return attr != nullptr ? attr->value : nullptr;
}

class Renderer {
 public:
  explicit Renderer(std::size_t width) : width_(width) {}

  // Returns false only when the depth bound is passed, and that aborts the whole render.
  bool walk(const GumboNode* node, int depth) {
    if (depth > kMaxRenderDepth) return false;
    switch (node->type) {
      case GUMBO_NODE_DOCUMENT:
        return children(node->v.document.children, depth);
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        text(node->v.text.text);
        return true;
      case GUMBO_NODE_ELEMENT:
        return element(node->v.element, depth);
      default:
        return true;  // comments, templates
    }
  }

  std::string finish() {
    flush();
    if (!links_.empty()) {
      blank_pending_ = true;
      frames_.clear();
      for (std::size_t i = 0; i < links_.size(); ++i) {
        emit_line("[" + std::to_string(i + 1) + "]: " + links_[i]);
      }
    }
    std::size_t first = 0;
    while (first < lines_.size() && lines_[first].empty()) ++first;
    std::size_t last = lines_.size();
    while (last > first && lines_[last - 1].empty()) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  // `first` prefixes the first line emitted inside the frame and `rest` every later line; `used`
  // flips after the first line. For example, a list item uses "1. " and then "   ".
  struct Frame {
    std::string first;
    std::string rest;
    bool used = false;
  };
  struct List {
    bool ordered = false;
    // The number of the next ordered item; it starts at 1 or at a valid "start" attribute.
    long next = 1;
  };

  bool children(const GumboVector& nodes, int depth) {
    for (unsigned i = 0; i < nodes.length; ++i) {
      if (!walk(static_cast<const GumboNode*>(nodes.data[i]), depth + 1)) return false;
    }
    return true;
  }

  bool element(const GumboElement& e, int depth) {
    switch (e.tag) {
      // These elements and all their descendants render nothing.
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_TEMPLATE:
      case GUMBO_TAG_NOSCRIPT:
      case GUMBO_TAG_TITLE:
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_SVG:
      case GUMBO_TAG_MATH:
      case GUMBO_TAG_SELECT:
      case GUMBO_TAG_TEXTAREA:
        return true;
      case GUMBO_TAG_BR:
        // Only a newline in the paragraph: flush() later splits on it into separate hard lines.
        para_ += '\n';
        space_pending_ = false;
        return true;
      case GUMBO_TAG_HR:
        block_break(true);
        // A line of dashes as wide as the room left after the prefixes, never wider than the width
        // itself.
        emit_line(std::string(std::min<std::size_t>(available(), width_), '-'));
        blank_pending_ = true;
        return true;
      case GUMBO_TAG_IMG: {
        if (const char* alt = attribute(e, "alt")) text(alt);
        return true;
      }
      case GUMBO_TAG_EM:
        return marked(e, depth, "*");
      case GUMBO_TAG_DT: {
        block_break(false);
        const bool ok = marked(e, depth, "*");
        block_break(false);
        return ok;
      }
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        return marked(e, depth, "**");
      case GUMBO_TAG_CODE:
        return marked(e, depth, "`");
      case GUMBO_TAG_A:
        return link(e, depth);
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        block_break(true);
        // The heading level is the tag's offset from H1 plus one, so H3 gives "### ".
        const int level = static_cast<int>(e.tag) - static_cast<int>(GUMBO_TAG_H1) + 1;
        para_ += std::string(static_cast<std::size_t>(level), '#') + " ";
        const std::size_t mark = para_.size();
        if (!children(e.children, depth)) return false;
        // A heading with no text drops its "#" prefix, so no lone marks are left.
        if (para_.size() == mark) para_.clear();
        block_break(true);
        return true;
      }
      case GUMBO_TAG_BLOCKQUOTE: {
        block_break(true);
        frames_.push_back({"> ", "> "});
        const bool ok = children(e.children, depth);
        flush();
        frames_.pop_back();
        blank_pending_ = true;
        return ok;
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
      case GUMBO_TAG_MENU:
      case GUMBO_TAG_DIR: {
        // Only an outermost list gets blank lines around it; nested lists follow their item
        // directly.
        const bool top = lists_.empty();
        block_break(top);
        List list;
        list.ordered = e.tag == GUMBO_TAG_OL;
        if (const char* start = attribute(e, "start")) {
          char* end = nullptr;
          const long value = std::strtol(start, &end, 10);
          // A "start" attribute is used only if it begins with digits and lies within ±999,999.
          // For example, start="5" numbers the items 5., 6., and so on; anything else keeps 1.
          if (end != start && value > -1000000 && value < 1000000) list.next = value;
        }
        lists_.push_back(list);
        const bool ok = children(e.children, depth);
        flush();
        lists_.pop_back();
        if (top) blank_pending_ = true;
        return ok;
      }
      case GUMBO_TAG_LI: {
        block_break(false);
        std::string bullet = "* ";
        // A list item outside any list, or in an unordered one, gets "* ".
        if (!lists_.empty() && lists_.back().ordered) {
          bullet = std::to_string(lists_.back().next++) + ". ";
        }
        // Wrapped lines are indented by the bullet's width, so they line up under the item's text.
        frames_.push_back({bullet, std::string(bullet.size(), ' ')});
        const bool ok = children(e.children, depth);
        flush();
        frames_.pop_back();
        return ok;
      }
      case GUMBO_TAG_DD: {
        block_break(false);
        frames_.push_back({"  ", "  "});
        const bool ok = children(e.children, depth);
        flush();
        frames_.pop_back();
        return ok;
      }
      case GUMBO_TAG_PRE:
      case GUMBO_TAG_LISTING:
      case GUMBO_TAG_XMP:
      case GUMBO_TAG_PLAINTEXT: {
        block_break(true);
        ++pre_;
        const bool ok = children(e.children, depth);
        flush();
        --pre_;
        blank_pending_ = true;
        return ok;
      }
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        // Cells of a row share a line, separated by one space; rows themselves are blocks.
        if (!para_.empty() && para_.back() != '\n') space_pending_ = true;
        return children(e.children, depth);
      case GUMBO_TAG_P:
      case GUMBO_TAG_TABLE:
      case GUMBO_TAG_DL:
        return block(e, depth, true);
      case GUMBO_TAG_ADDRESS:
      case GUMBO_TAG_ARTICLE:
      case GUMBO_TAG_ASIDE:
      case GUMBO_TAG_CENTER:
      case GUMBO_TAG_DETAILS:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_FIELDSET:
      case GUMBO_TAG_FIGCAPTION:
      case GUMBO_TAG_FIGURE:
      case GUMBO_TAG_FOOTER:
      case GUMBO_TAG_FORM:
      case GUMBO_TAG_HEADER:
      case GUMBO_TAG_HGROUP:
      case GUMBO_TAG_MAIN:
      case GUMBO_TAG_NAV:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_SUMMARY:
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_TR:
      case GUMBO_TAG_LEGEND:
      case GUMBO_TAG_BODY:
      case GUMBO_TAG_HTML:
        return block(e, depth, false);
      default:
        return children(e.children, depth);
    }
  }

  // `spaced` blocks get a blank line before and after; the others only start and end a line.
  bool block(const GumboElement& e, int depth, bool spaced) {
    block_break(spaced);
    const bool ok = children(e.children, depth);
    block_break(spaced);
    return ok;
  }

  // Any pending space goes before the opening mark. If nothing was added and no flush happened
  // inside, the mark is removed; after a flush inside (a block within the emphasis), the closing
  // mark goes onto the later paragraph.
  bool marked(const GumboElement& e, int depth, std::string_view mark) {
    open_inline();
    para_ += mark;
    const std::size_t after_open = para_.size();
    const std::size_t flushes = flushes_;
    if (!children(e.children, depth)) return false;
    if (flushes == flushes_ && para_.size() == after_open) {
      para_.resize(after_open - mark.size());  // nothing inside: drop the mark
    } else {
      para_ += mark;
    }
    return true;
  }

  // The children are rendered first. Bytes up to 0x20 are stripped from the target, and targets
  // that are only a fragment or that use "javascript:" are ignored. A note is added unless the
  // link has no text, or its visible text equals the target (directly or behind "mailto:" or
  // "tel:"). Both checks apply only when no flush happened inside the link. The note's number is
  // appended after the text, for example "docs[1]".
  bool link(const GumboElement& e, int depth) {
    const std::size_t start = para_.size();
    const std::size_t flushes = flushes_;
    if (!children(e.children, depth)) return false;
    const char* href_raw = attribute(e, "href");
    if (href_raw == nullptr) return true;
    std::string href;
    for (const char* p = href_raw; *p != '\0'; ++p) {
      if (static_cast<unsigned char>(*p) > 0x20) href += *p;
    }
    if (href.empty() || href[0] == '#') return true;
    std::string scheme;
    // Eleven characters is the length of "javascript:", which is all the comparison needs.
    for (char c : href.substr(0, std::min<std::size_t>(href.size(), 11))) scheme += ascii_lower(c);
    if (scheme.rfind("javascript:", 0) == 0) return true;
    const bool same_block = flushes == flushes_;
    if (same_block && para_.size() == start) return true;  // no visible text
    if (same_block) {
      const std::string shown(utf8::trim(std::string_view(para_).substr(start)));
      if (shown == href || "mailto:" + shown == href || "tel:" + shown == href) return true;
    }
    links_.push_back(href);
    para_ += "[" + std::to_string(links_.size()) + "]";
    return true;
  }

  // A pending space becomes exactly one space, except at the start of the paragraph or of a hard
  // line.
  void open_inline() {
    if (space_pending_ && !para_.empty() && para_.back() != '\n') para_ += ' ';
    space_pending_ = false;
  }

  // Inside preformatted elements the text is kept as it stands, with CR and CRLF turned into LF.
  // Elsewhere each run of white space becomes a single pending space, and that space is dropped at
  // the start of a line.
  void text(std::string_view s) {
    if (pre_ > 0) {
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
          para_ += '\n';
          if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
          para_ += s[i];
        }
      }
      return;
    }
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t begin = pos;
      const char32_t cp = utf8::next(s, pos);
      if (html_space(cp)) {
        if (!para_.empty() && para_.back() != '\n') space_pending_ = true;
        continue;
      }
      open_inline();
      para_.append(s.substr(begin, pos - begin));
    }
  }

  std::size_t prefix_width() const {
    std::size_t w = 0;
    // Uses `rest`, the prefix of every line after the first; the `first` and `rest` prefixes of
    // each frame made here have the same width.
    for (const Frame& f : frames_) w += utf8::scalar_count(f.rest);
    return w;
  }

  std::size_t available() const {
    const std::size_t used = prefix_width();
    // Never less than 20 columns. For example, width 100 with three "> " frames leaves 94, while
    // width 30 with 12 prefix columns still leaves 20.
    return used + 20 > width_ ? 20 : width_ - used;
  }

  void block_break(bool spaced) {
    flush();
    if (spaced) blank_pending_ = true;
  }

  void emit_line(const std::string& text) {
    // A pending blank line is written at most once. It is never written before the first line or
    // after another blank line, and it carries the frames' prefixes, so a blank line in a quote
    // reads ">".
    if (blank_pending_ && !lines_.empty() && !last_blank_) {
      std::string prefix;
      for (const Frame& f : frames_) prefix += f.rest;
      lines_.push_back(rtrim(std::move(prefix)));
    }
    last_blank_ = text.empty();
    blank_pending_ = false;
    std::string line;
    for (Frame& f : frames_) {
      line += f.used ? f.rest : f.first;
      f.used = true;
    }
    line += text;
    lines_.push_back(rtrim(std::move(line)));
  }

  // Greedy wrapping on single spaces, counting Unicode scalars rather than bytes. Runs of spaces
  // give empty words, which are skipped.
  void wrap(std::string_view hard_line) {
    const std::size_t avail = available();
    std::string line;
    std::size_t line_len = 0;
    std::size_t pos = 0;
    while (pos < hard_line.size()) {
      std::size_t space = hard_line.find(' ', pos);
      if (space == std::string_view::npos) space = hard_line.size();
      std::string_view word = hard_line.substr(pos, space - pos);
      pos = space + 1;
      if (word.empty()) continue;
      std::size_t word_len = utf8::scalar_count(word);
      if (line_len > 0 && line_len + 1 + word_len <= avail) {
        line += ' ';
        line.append(word);
        line_len += 1 + word_len;
        continue;
      }
      if (line_len > 0) {
        emit_line(line);
        line.clear();
        line_len = 0;
      }
      // A word wider than the line is emitted in pieces of the available width, and its remainder
      // starts the next line.
      while (word_len > avail) {  // a word wider than the line is cut
        const std::string_view piece = utf8::cut(word, avail);
        emit_line(std::string(piece));
        word.remove_prefix(piece.size());
        word_len -= avail;
      }
      line.assign(word);
      line_len = word_len;
    }
    if (line_len > 0) emit_line(line);
  }

  void flush() {
    // Counted even when the paragraph is empty, so marked() and link() see any block boundary that
    // happens inside them.
    ++flushes_;
    space_pending_ = false;
    if (para_.empty()) return;
    std::string content = std::move(para_);
    para_.clear();
    // A trailing newline, for example from a final "<br>", is dropped so that it does not add an
    // empty line.
    if (pre_ == 0 && !content.empty() && content.back() == '\n') content.pop_back();
    if (pre_ > 0 && !content.empty() && content.back() == '\n') content.pop_back();
    std::size_t pos = 0;
    // Using "<=" also emits the last hard line, or the only one; the loop ends when pos reaches
    // size + 1.
    while (pos <= content.size()) {
      std::size_t nl = content.find('\n', pos);
      if (nl == std::string::npos) nl = content.size();
      const std::string_view hard = std::string_view(content).substr(pos, nl - pos);
      if (pre_ > 0) {
        emit_line(std::string(hard));
      } else if (utf8::trim(hard).empty()) {
        emit_line(std::string());
      } else {
        wrap(hard);
      }
      pos = nl + 1;
    }
  }

  std::size_t width_;
  std::vector<Frame> frames_;
  std::vector<List> lists_;
  std::vector<std::string> lines_;
  std::vector<std::string> links_;
  // Inline text of the current block, not yet wrapped; "\n" marks the hard breaks within it.
  std::string para_;
  bool space_pending_ = false;
  bool blank_pending_ = false;
  // Starts true, so no blank line is written before the first line.
  bool last_blank_ = true;
  // A depth count rather than a flag, so nested preformatted elements keep the mode until the
  // outermost one closes.
  int pre_ = 0;
  std::size_t flushes_ = 0;
};

}  // namespace

std::optional<std::string> render_html_as_text(std::string_view html, std::size_t width) {
  if (html.size() > kMaxParsedHtmlBytes) {
    // Cut before the last tag that starts within the bound, so that no tag is
    // cut in two, else at a character boundary.
    std::size_t cut = html.rfind('<', kMaxParsedHtmlBytes);
    if (cut == std::string_view::npos || cut == 0) {
      cut = kMaxParsedHtmlBytes;
      while (cut > 0 && (static_cast<unsigned char>(html[cut]) & 0xC0) == 0x80) --cut;
    }
    html = html.substr(0, cut);
  }
  if (!NestingEstimate().within_limits(html)) return std::nullopt;
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // error records copy the open-element stack; keep none
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr) return std::nullopt;
  Renderer renderer(width);
  const bool ok = renderer.walk(output->document, 0);
  std::optional<std::string> text;
  // finish() runs only after a complete walk; gumbo's output is freed in either case.
  if (ok) text = renderer.finish();
  gumbo_destroy_output(&options, output);
  return text;
}

PreviewText html_to_preview_text(std::string_view html) {
  // Rendered at 100 columns; when the renderer gives up, a fixed text is used with `failed` set.
  if (auto text = render_html_as_text(html, 100)) return {std::move(*text), false};
  return {std::string(texts::kHtmlUnavailable), true};
}

}  // namespace velmora::mail_mime
