// The HTML-to-text renderer: layout, inline marks, and its refusal of
// documents whose nesting would make the tree builder crawl.

#include <gtest/gtest.h>

#include <chrono>

#include "mail_mime/html_text.hpp"

namespace velmora::mail_mime {
namespace {

std::string text_of(const std::string& html, std::size_t width = 100) {
  std::optional<std::string> text = render_html_as_text(html, width);
  EXPECT_TRUE(text.has_value()) << html;
  return text.value_or("<failed>");
}

TEST(HtmlText, Layout) {
  struct Case {
    std::string html;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"<div>a</div><div>b</div>", "a\nb"},
      {"Hello   <br>  world\n\n  again", "Hello\nworld again"},
      {"<p>a<br><br>b</p>", "a\n\nb"},
      {"<em>e</em> <dt>d</dt> <strong>s</strong> <b>b</b> <code>c</code> <i>i</i>",
       "*e*\n*d*\n**s** **b** `c` i"},
      {"<b></b>x<b> </b>", "x"},
      {"<ol start=3><li>c</li><li>d<ul><li>x</li></ul></li></ol>", "3. c\n4. d\n   * x"},
      {"<blockquote><p>q1</p><p>q2</p></blockquote>after", "> q1\n>\n> q2\n\nafter"},
      {"<pre>  a\n    b</pre>", "  a\n    b"},
      {"<table><tr><td>A</td><td>B</td></tr><tr><td>C</td></tr></table>", "A B\nC"},
      {"<h2>Title</h2>text", "## Title\n\ntext"},
      {"x<hr>y", "x\n\n" + std::string(100, '-') + "\n\ny"},
      {"<a href=\"https://a.pl/\">https://a.pl/</a> <a href=\"mailto:j@x.pl\">j@x.pl</a> "
       "<a href=\"#top\">top</a> <a href=\"javascript:x()\">js</a> <a href=\"https://b.pl\">B</a>",
       "https://a.pl/ j@x.pl top js B[1]\n\n[1]: https://b.pl"},
      {"<img alt=\"Logo\"> &amp; &lt;tag&gt; &nbsp;x", "Logo & <tag> x"},
      {"<head><title>T</title><style>s</style></head><script>x</script><noscript>n</noscript>v",
       "v"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.html), c.text) << c.html;
}

TEST(HtmlText, WrapsAtTheWidthCountingCharacters) {
  const std::string word(10, 'x');
  std::string html;
  for (int i = 0; i < 12; ++i) html += word + " ";
  // 9 words of 10 and 8 spaces fill 98 columns; the tenth would need 109.
  std::string line;
  for (int i = 0; i < 9; ++i) line += (i ? " " : "") + word;
  EXPECT_EQ(text_of(html), line + "\n" + word + " " + word + " " + word);
  EXPECT_EQ(text_of(std::string(50, 'z') + "ż", 20),
            std::string(20, 'z') + "\n" + std::string(20, 'z') + "\n" + std::string(10, 'z') + "ż");
  // Quotes take their prefix out of the width.
  const std::string quoted = text_of("<blockquote>" + html + "</blockquote>");
  EXPECT_EQ(quoted.substr(0, quoted.find('\n')), "> " + line);
}

TEST(HtmlText, RefusesPathologicalNestingQuickly) {
  const auto started = std::chrono::steady_clock::now();
  std::string divs;
  for (int i = 0; i < 400'000; ++i) divs += "<div>";
  EXPECT_FALSE(render_html_as_text(divs, 100));
  // Unclosed formatting elements with differing attributes are re-opened in
  // every block: the tree would grow with the square of their number.
  std::string fonts;
  for (int i = 0; i < 50'000; ++i) fonts += "<p><font color=c" + std::to_string(i) + ">x";
  EXPECT_FALSE(render_html_as_text(fonts, 100));
  // gumbo compares each attribute with the element's earlier ones.
  std::string attributes = "<p";
  for (int i = 0; i < 60'000; ++i) attributes += " a" + std::to_string(i) + "=\"v\"";
  EXPECT_FALSE(render_html_as_text(attributes + ">x", 100));
  // A 10 MB document is parsed only as far as the text it can fill.
  const std::string flat(10'000'000, 'x');
  auto long_text = render_html_as_text("<p>" + flat, 100);
  ASSERT_TRUE(long_text);
  EXPECT_LT(long_text->size(), 2'100'000u);
  // A quiet machine needs a quarter of a second; the bound leaves room for a
  // loaded one while a quadratic parse (minutes) still fails it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));

  PreviewText failed = html_to_preview_text(divs);
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.text, "Nie można przygotować podglądu tekstowego tej wiadomości HTML.");
}

TEST(HtmlText, AttributeBoundsPerElementAndInTotal) {
  const auto element = [](int attributes) {
    std::string out = "<p";
    for (int i = 0; i < attributes; ++i) out += " data-a" + std::to_string(i) + "='x y'";
    return out + " disabled>x</p>";
  };
  // 511 named attributes plus "disabled": 512 pass, one more does not.
  EXPECT_TRUE(render_html_as_text(element(511), 100));
  EXPECT_FALSE(render_html_as_text(element(512), 100));
  // 250,000 in all pass; one more does not.
  std::string row = "<i";
  for (int i = 0; i < 200; ++i) row += " a" + std::to_string(i);
  row += ">x</i>";
  std::string many;
  for (int i = 0; i < 1'250; ++i) many += row;
  ASSERT_LT(many.size(), 2'000'000u);
  EXPECT_TRUE(render_html_as_text(many, 100));
  EXPECT_FALSE(render_html_as_text(many + "<b class=c>", 100));
}

TEST(HtmlText, OrdinaryNestingAndSloppyMarkupStillRender) {
  std::string html;
  for (int i = 0; i < 100; ++i) html += "<table><tr><td>";
  html += "cell";
  EXPECT_EQ(text_of(html), "cell");
  // Thousands of unclosed paragraphs, list items, identical fonts, table
  // cells and links are flat.
  std::string sloppy;
  for (int i = 0; i < 5000; ++i) sloppy += "<p><font face=Arial>line<li>item";
  EXPECT_TRUE(render_html_as_text(sloppy, 100));
  std::string cells = "<table>";
  for (int i = 0; i < 2000; ++i) cells += "<tr><td><b>c" + std::to_string(i) + "<td>d";
  EXPECT_TRUE(render_html_as_text(cells, 100));
  std::string links;
  for (int i = 0; i < 500; ++i) links += "<a href=\"https://x.pl/" + std::to_string(i) + "\">l";
  const std::string text = text_of(links);
  EXPECT_NE(text.find("[500]: https://x.pl/499"), std::string::npos);
}

}  // namespace
}  // namespace velmora::mail_mime
