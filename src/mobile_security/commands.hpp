#pragma once
// The app-lock commands: each answers the fixed record of mobile_security.hpp.

#include "core/app.hpp"
#include "core/dispatcher.hpp"

namespace velmora::mobile_security {

// Asynchronous, open to every window.
void read_mobile_security_settings(core::App& app, core::Reply reply);
// Both arguments must be booleans; their values are ignored.
void save_mobile_security_settings(core::App& app, bool lock_on_open, bool confirm_send,
                                   core::Reply reply);
void lock_mobile_security(core::App& app, core::Reply reply);
void unlock_mobile_security(core::App& app, core::Reply reply);

}  // namespace velmora::mobile_security
