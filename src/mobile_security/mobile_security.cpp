#include "mobile_security/mobile_security.hpp"

namespace velmora::mobile_security {

core::OrderedJson mobile_security_status() {
  core::OrderedJson out = core::OrderedJson::object();
  out["supported"] = false;
  out["available"] = false;
  out["lockOnOpen"] = false;
  out["confirmSend"] = false;
  out["locked"] = false;
  out["availability"] = "unsupported";
  return out;
}

void read_mobile_security_settings(core::App&, core::Reply reply) { reply.ok(mobile_security_status()); }

void save_mobile_security_settings(core::App&, bool, bool, core::Reply reply) { reply.ok(mobile_security_status()); }

void lock_mobile_security(core::App&, core::Reply reply) { reply.ok(mobile_security_status()); }

void unlock_mobile_security(core::App&, core::Reply reply) { reply.ok(mobile_security_status()); }

}  // namespace velmora::mobile_security
