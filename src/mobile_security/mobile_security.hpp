#pragma once
// The app lock exists in the phone edition only (a device check on opening and
// before sending). The desktop answers the interface's four commands with the
// same fixed record, so that the interface can ask and then hide the feature:
// nothing is stored, nothing is locked.

#include "core/app.hpp"
#include "core/dispatcher.hpp"

namespace velmora::mobile_security {

// {"supported":false,"available":false,"lockOnOpen":false,"confirmSend":false,
//  "locked":false,"availability":"unsupported"}
core::OrderedJson mobile_security_status();

// Commands (asynchronous, open to every window).
void read_mobile_security_settings(core::App& app, core::Reply reply);
// Both arguments must be booleans; their values are ignored.
void save_mobile_security_settings(core::App& app, bool lock_on_open, bool confirm_send, core::Reply reply);
void lock_mobile_security(core::App& app, core::Reply reply);
void unlock_mobile_security(core::App& app, core::Reply reply);

}  // namespace velmora::mobile_security
