#pragma once
// Command bodies of the remote content of received mail, for the command
// table: remote images and sender avatars, fetched on the blocking pool and
// answered through the dispatcher's reply. open_mail_link answers at once and
// stands with the link checks (link.hpp).

#include <string>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "mail_resources/remote_image.hpp"
#include "mail_resources/sender_avatar.hpp"
#include "support/runtime.hpp"

namespace velmora::mail_resources {

// The command body: the image of `url` as a data: URL, fetched on the blocking
// pool within 12 seconds.
void fetch_mail_image(Runtime& runtime, std::string url, core::Reply reply,
                      const FetchOptions& options = {});

// The command as the dispatcher registers it (it reads only `url`).
inline auto fetch_mail_image_command(Runtime& runtime) {
  return [&runtime](std::string url, core::Reply reply) {
    fetch_mail_image(runtime, std::move(url), std::move(reply));
  };
}

// The command body, and the same with test options.
void get_sender_avatar(core::App& app, std::string domain, core::Reply reply);
void get_sender_avatar_with(core::App& app, std::string domain, core::Reply reply,
                            AvatarOptions options);

}  // namespace velmora::mail_resources
