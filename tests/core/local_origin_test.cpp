/*
 * Checks core::is_local_origin against a table of URLs. Only two forms count as local: the exact
 * lowercase velmora scheme with host localhost, and http or https with host velmora.localhost,
 * whatever the port, path, query, fragment or userinfo. Look-alike hosts, userinfo tricks, other
 * letter case, plain localhost, opaque forms, an IPv6 loopback and the empty string do not.
 */
#include <gtest/gtest.h>

#include "core/local_origin.hpp"

namespace velmora {
namespace {

TEST(LocalOrigin, SchemeAndHostDecide) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"velmora://localhost/index.html", true},
      {"velmora://localhost", true},
      {"velmora://localhost:8080/index.html?splash=1#x", true},
      {"velmora://user@localhost/", true},
      {"https://velmora.localhost/index.html", true},
      {"http://velmora.localhost/", true},
      {"velmora://localhost.evil.com/", false},
      {"velmora://localhost@evil.com/", false},
      {"velmora://evil.com\\@localhost/", false},
      {"VELMORA://localhost/", false},
      {"velmora://LOCALHOST/", false},
      {"https://localhost/", false},
      {"https://velmora.localhost.evil/", false},
      {"https://evil.com/velmora://localhost/", false},
      {"file:///velmora/localhost", false},
      {"about:blank", false},
      {"velmora:localhost", false},
      {"velmora://[::1]/", false},
      {"", false},
  };
  // Each URL is streamed into the failure message so a failing row names itself. EXPECT_EQ does
  // not stop the loop, so every row is checked.
  for (const auto& c : cases) EXPECT_EQ(core::is_local_origin(c.url), c.local) << c.url;
}

}  // namespace
}  // namespace velmora
