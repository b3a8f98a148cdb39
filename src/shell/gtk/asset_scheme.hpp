#pragma once
// The local origin velmora://localhost: the embedded assets served with their
// Content-Security-Policy as a response header. Private to the shell.

#include "config/app_config.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace velmora::shell::gtk {

// Registers the scheme on the web context, marked secure and CORS-enabled.
// The context must outlive the web context's requests.
void register_asset_scheme(WebKitWebContext* web_context, const config::AppContext& context);

}  // namespace velmora::shell::gtk
