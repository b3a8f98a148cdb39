#pragma once
// The configuration of a test-kit account: IMAP and SMTP over implicit TLS on
// the kit's ports, under the host names the test namespace maps to loopback.

#include <cstdint>
#include <string>

#include "mail_account/mail_setup.hpp"
#include "testkit/testkit.hpp"

namespace velmora::testing {

inline mail_account::MailSetup kit_setup(const testkit::MailEnv& env, const std::string& email,
                                         const std::string& user) {
  mail_account::MailSetup s;
  s.email = email;
  s.provider = "Kit";
  s.source = "tests";
  s.incoming = {{"imap", "imap.velmora.test", static_cast<std::uint16_t>(env.imaps_port()), user,
                 "password"}};
  s.outgoing = {"smtp", "smtp.velmora.test", static_cast<std::uint16_t>(env.submissions_port()),
                user, "password"};
  return s;
}

}  // namespace velmora::testing
