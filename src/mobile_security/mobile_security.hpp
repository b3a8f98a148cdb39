#pragma once
// The app lock exists in the phone edition only (a device check on opening and
// before sending). The desktop answers the interface's four commands
// (mobile_security/commands.hpp) with the same fixed record, so that the
// interface can ask and then hide the feature: nothing is stored, nothing is
// locked.

#include "support/json.hpp"

namespace velmora::mobile_security {

// {"supported":false,"available":false,"lockOnOpen":false,"confirmSend":false,
//  "locked":false,"availability":"unsupported"}
json::OrderedJson mobile_security_status();

}  // namespace velmora::mobile_security
