#include "mobile_security/mobile_security.hpp"

namespace velmora::mobile_security {

lib::OrderedJson mobile_security_status() {
  lib::OrderedJson out = lib::OrderedJson::object();
  out["supported"] = false;
  out["available"] = false;
  out["lockOnOpen"] = false;
  out["confirmSend"] = false;
  out["locked"] = false;
  out["availability"] = "unsupported";
  return out;
}

void read_mobile_security_settings(lib::App&, lib::Reply reply) { reply.ok(mobile_security_status()); }

void save_mobile_security_settings(lib::App&, bool, bool, lib::Reply reply) { reply.ok(mobile_security_status()); }

void lock_mobile_security(lib::App&, lib::Reply reply) { reply.ok(mobile_security_status()); }

void unlock_mobile_security(lib::App&, lib::Reply reply) { reply.ok(mobile_security_status()); }

}  // namespace velmora::mobile_security
