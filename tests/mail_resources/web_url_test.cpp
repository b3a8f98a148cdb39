// The URL reader against the browser rules it follows: normalisation, hosts
// (IDNA, IPv4 number forms, IPv6), relative references, and refusals.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mail_resources/web_url.hpp"

namespace velmora::mail_resources {
namespace {

struct Case {
  const char* input;
  std::optional<std::string> href;  // none: does not parse
};

TEST(WebUrl, AbsoluteAddressesAreNormalisedLikeABrowserDoes) {
  const Case cases[] = {
      {"HTTPS://EXAMPLE.com:443/a b?q r#f g", "https://example.com/a%20b?q%20r#f%20g"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com:80/", "http://example.com/"},
      {"  https://example.com/\t\n ", "https://example.com/"},
      {"https://example.com/./a/../b/%2e%2E/c", "https://example.com/c"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https:example.com/x", "https://example.com/x"},
      {"https:///example.com/x", "https://example.com/x"},
      {"https://user:pa:ss@example.com/", "https://user:pa%3Ass@example.com/"},
      {"https://ex%41mple.COM./", "https://example.com./"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://[0:0:0:0:0:ffff:c0a8:101]/", "https://[::ffff:c0a8:101]/"},
      {"https://[::FFFF:192.168.1.1]/", "https://[::ffff:c0a8:101]/"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://b\xC3\xBC"
       "cher.de/",
       "https://xn--bcher-kva.de/"},
      {"https://example.com/?a='b'&c=<d>", "https://example.com/?a=%27b%27&c=%3Cd%3E"},
      {"https://example.com/p\xC5\x82#x`y", "https://example.com/p%C5%82#x%60y"},
      {"mailto:ala@example.com", "mailto:ala@example.com"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"velmora-app://open/thing", "velmora-app://open/thing"},
      {"", std::nullopt},
      {"example.com/x", std::nullopt},
      {"/relative/path", std::nullopt},
      {"https://", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://exa%20mple.com/", std::nullopt},
      {"https://example.com:65536/", std::nullopt},
      {"https://example.com:8a/", std::nullopt},
      {"https://1.2.3.256/", std::nullopt},
      {"https://foo.09/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://[fe80::1%25eth0]/", std::nullopt},
      {"https://ala@/", std::nullopt},
      {"app://bad host/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_web_url(c.input);
    ASSERT_EQ(url.has_value(), c.href.has_value());
    if (url) {
      EXPECT_EQ(url->href(), *c.href);
    }
  }
}

TEST(WebUrl, ReferencesResolveAgainstTheBase) {
  auto base = parse_web_url("https://img.example.com/a/b/c.png?x=1#top");
  ASSERT_TRUE(base);
  const Case cases[] = {
      {"/d.png", "https://img.example.com/d.png"},
      {"d.png", "https://img.example.com/a/b/d.png"},
      {"../d.png", "https://img.example.com/a/d.png"},
      {"../../../../d.png", "https://img.example.com/d.png"},
      {"//other.example/x", "https://other.example/x"},
      {"\\\\other.example\\x", "https://other.example/x"},
      {"?y=2", "https://img.example.com/a/b/c.png?y=2"},
      {"#f", "https://img.example.com/a/b/c.png?x=1#f"},
      {"", "https://img.example.com/a/b/c.png?x=1"},
      {"https:d.png", "https://img.example.com/a/b/d.png"},
      {"http://plain.example/", "http://plain.example/"},
      {"//", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_web_url(c.input, &*base);
    ASSERT_EQ(url.has_value(), c.href.has_value());
    if (url) {
      EXPECT_EQ(url->href(), *c.href);
    }
  }
}

TEST(WebUrl, PartsOfTheParsedForm) {
  auto url = parse_web_url("https://[::1]:8443/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host_name(), "::1");
  EXPECT_TRUE(url->host_is_ip());
  EXPECT_EQ(url->port_or_default(), 8443);
  auto named = parse_web_url("https://Mail.Example.test/x");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->host_name(), "mail.example.test");
  EXPECT_FALSE(named->host_is_ip());
  EXPECT_EQ(named->port_or_default(), 443);
  EXPECT_FALSE(named->port);
}

}  // namespace
}  // namespace velmora::mail_resources
