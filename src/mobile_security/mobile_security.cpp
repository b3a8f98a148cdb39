/*
 * Builds the fixed status record every app-lock command answers: all five flags false and
 * availability "unsupported", keys kept in insertion order.
 */
#include "mobile_security/mobile_security.hpp"

namespace velmora::mobile_security {

json::OrderedJson mobile_security_status() {
  json::OrderedJson out = json::OrderedJson::object();
  out["supported"] = false;
  out["available"] = false;
  out["lockOnOpen"] = false;
  out["confirmSend"] = false;
  out["locked"] = false;
  out["availability"] = "unsupported";
  return out;
}

}  // namespace velmora::mobile_security
