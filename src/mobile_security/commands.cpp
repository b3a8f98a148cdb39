/*
 * Each of the four app-lock commands ignores the app and any arguments, and replies ok with the
 * same fixed unsupported status record; nothing is read, stored or locked.
 */
#include "mobile_security/commands.hpp"

#include "mobile_security/mobile_security.hpp"

namespace velmora::mobile_security {

void read_mobile_security_settings(core::App&, core::Reply reply) {
  reply.ok(mobile_security_status());
}

void save_mobile_security_settings(core::App&, bool, bool, core::Reply reply) {
  reply.ok(mobile_security_status());
}

void lock_mobile_security(core::App&, core::Reply reply) { reply.ok(mobile_security_status()); }

void unlock_mobile_security(core::App&, core::Reply reply) { reply.ok(mobile_security_status()); }

}  // namespace velmora::mobile_security
