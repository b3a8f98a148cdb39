#pragma once
// Whether a window shows the application's own embedded pages.

#include <string_view>

namespace velmora::core {

// The local origin: the custom scheme "velmora" with the host "localhost", or,
// for web views that serve the embedded pages over http(s), the scheme "http"
// or "https" with the host "velmora.localhost". Scheme and host are compared
// exactly; user information, port, path, query and fragment do not matter.
bool is_local_origin(std::string_view url);

}  // namespace velmora::core
