/*
 * Exposes the export commands. Each one checks the calling window's URL and label with
 * check_export_window and fails the reply if the window is refused. Otherwise it starts the
 * matching run_kivo task with the app's export environment and a completion that answers the
 * reply. Argument conversion also learns to read an attachment index list from a JSON array.
 */
#include "mail_kivo/commands.hpp"

#include "mail_kivo/export_command.hpp"
#include "mail_kivo/sources.hpp"

namespace velmora::mail_kivo {

namespace {

// The reply is copied into the callback. A failed result goes to fail, and a successful one is
// moved into ok.
ExportDone answer_with(core::Reply reply) {
  return [reply](Result<json::OrderedJson> result) {
    if (!result) return reply.fail(result.error());
    reply.ok(std::move(result).value());
  };
}

}  // namespace

void kivo_export_message(core::Window window, core::App& app, mail_engine::EngineGate& gate,
                         std::string message_id, std::string target_id, std::string request_id,
                         std::optional<AttachmentIndexList> attachment_indices, core::Reply reply) {
  if (Status allowed = check_export_window(window.url, window.label); !allowed) {
    return reply.fail(allowed.error());
  }
  // An absent index list leaves the choice default-constructed; a given list moves its values in.
  AttachmentChoice indices;
  if (attachment_indices) indices = std::move(attachment_indices->values);
  run_kivo_export(app, gate, kivo_environment(app), std::move(message_id), std::move(target_id),
                  std::move(request_id), std::move(indices), answer_with(std::move(reply)));
}

std::function<void(core::Window, core::Reply)> kivo_discover_targets_command(core::App& app) {
  // The app is captured by reference, so it must outlive the returned command function.
  return [&app](core::Window window, core::Reply reply) {
    if (Status allowed = check_export_window(window.url, window.label); !allowed) {
      return reply.fail(allowed.error());
    }
    run_kivo_discovery(app, kivo_environment(app), answer_with(std::move(reply)));
  };
}

void kivo_message_options(core::Window window, core::App& app, mail_engine::EngineGate& gate,
                          std::string message_id, core::Reply reply) {
  if (Status allowed = check_export_window(window.url, window.label); !allowed) {
    return reply.fail(allowed.error());
  }
  run_kivo_message_options(app, gate, kivo_environment(app), std::move(message_id),
                           answer_with(std::move(reply)));
}

}  // namespace velmora::mail_kivo

namespace velmora::core {

std::variant<mail_kivo::AttachmentIndexList, std::string>
ArgConverter<mail_kivo::AttachmentIndexList>::convert(const Json& v) {
  // Anything but an array is refused with a reason. Each element must convert as an unsigned
  // 64-bit integer, and the first one that does not stops the conversion with its reason. For
  // example, [3, 1] yields values 3 then 1, in array order.
  if (!v.is_array()) return invalid_type_reason(v, "a sequence");
  mail_kivo::AttachmentIndexList list;
  for (const Json& item : v) {
    auto index = ArgConverter<std::uint64_t>::convert(item);
    if (auto* why = std::get_if<1>(&index)) return std::move(*why);
    list.values.push_back(std::get<0>(index));
  }
  return list;
}

}  // namespace velmora::core
