#pragma once
// The local origin velmora://localhost: the embedded assets served with their
// Content-Security-Policy as a response header. Private to the shell.

#include <functional>
#include <string_view>

#include "config/app_config.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace velmora::shell::gtk {

// Registers the scheme on the web context, marked secure and CORS-enabled.
// The context must outlive the web context's requests.
// Serves a request for an answer under kAnswerPathPrefix, given its token.
using AnswerRoute = std::function<void(WebKitURISchemeRequest* request, std::string_view token)>;

void register_asset_scheme(WebKitWebContext* web_context, const config::AppContext& context,
                           AnswerRoute answers);

}  // namespace velmora::shell::gtk
