#pragma once
// Command bodies of the attachment downloads, for the command table, and the
// role by which they reach the download tracker.

#include <string>

#include "attachment_download/attachment_download.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace velmora::attachment_download {

namespace arg {
inline constexpr core::arg::StateRole<DownloadTracker> tracker{"tracker"};
}

Result<json::Json> register_attachment_download(core::Window window, DownloadTracker& tracker,
                                                std::string url);
void wait_attachment_download(core::Window window, DownloadTracker& tracker, std::string id,
                              core::Reply reply);
Status cancel_attachment_download(core::Window window, DownloadTracker& tracker, std::string id);
void save_mobile_attachment(core::App& app, std::string name, std::string data, core::Reply reply);

}  // namespace velmora::attachment_download
