// The TLS stream against the test kit's Dovecot, reached by its dotted test
// names through the system resolver and trusted through the system store.

#include <gtest/gtest.h>

#include "net/tls_stream.hpp"
#include "testkit/testkit.hpp"

namespace velmora::net {
namespace {

TEST(TlsStream, ReadsImapGreetingWithVerifiedCertificate) {
  VELMORA_REQUIRE_MAILENV(env);
  auto conn = TlsStream::connect("imap.velmora.test", static_cast<std::uint16_t>(env.imaps_port()));
  ASSERT_FALSE(failed(conn)) << error_of(conn).detail;
  auto& stream = std::get<0>(conn);
  auto version = stream->protocol_version();
  EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3") << version;

  auto greeting = stream->read_line(1000);
  ASSERT_FALSE(failed(greeting)) << error_of(greeting).detail;
  EXPECT_EQ(std::get<0>(greeting).rfind("* OK", 0), 0u) << std::get<0>(greeting);

  // A round trip proves the stream writes as well as reads.
  ASSERT_FALSE(failed(stream->write_all("a1 CAPABILITY\r\n")));
  bool tagged = false;
  for (int i = 0; i < 10 && !tagged; ++i) {
    auto line = stream->read_line(8192);
    ASSERT_FALSE(failed(line)) << error_of(line).detail;
    tagged = std::get<0>(line).rfind("a1 OK", 0) == 0;
  }
  EXPECT_TRUE(tagged);
  stream->close();
}

TEST(TlsStream, RefusesNameTheCertificateDoesNotCarry) {
  VELMORA_REQUIRE_MAILENV(env);
  // wrong.velmora.test resolves to the same server, whose certificate does not
  // name it: the handshake must fail on the host-name check.
  auto conn =
      TlsStream::connect("wrong.velmora.test", static_cast<std::uint16_t>(env.imaps_port()));
  ASSERT_TRUE(failed(conn));
  EXPECT_EQ(error_of(conn).kind, NetErrorKind::certificate) << error_of(conn).detail;
}

TEST(TlsStream, ReportsUnknownNamesAndClosedPorts) {
  VELMORA_REQUIRE_MAILENV(env);
  auto unknown = TlsStream::connect("nosuch.velmora.test", 993);
  ASSERT_TRUE(failed(unknown));
  EXPECT_EQ(error_of(unknown).kind, NetErrorKind::resolve);

  // Port 1 on loopback has no listener.
  auto refused = TlsStream::connect("imap.velmora.test", 1);
  ASSERT_TRUE(failed(refused));
  EXPECT_EQ(error_of(refused).kind, NetErrorKind::connect);
}

TEST(TlsStream, CapsLineLength) {
  VELMORA_REQUIRE_MAILENV(env);
  auto conn = TlsStream::connect("imap.velmora.test", static_cast<std::uint16_t>(env.imaps_port()));
  ASSERT_FALSE(failed(conn)) << error_of(conn).detail;
  // The greeting is longer than 8 bytes: the reader must stop instead of growing.
  auto line = std::get<0>(conn)->read_line(8);
  ASSERT_TRUE(failed(line));
  EXPECT_EQ(error_of(line).kind, NetErrorKind::too_long);
}

}  // namespace
}  // namespace velmora::net
