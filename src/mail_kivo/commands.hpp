#pragma once
// The vault export's commands as the dispatcher calls them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "mail_engine/engine_gate.hpp"

namespace velmora::mail_kivo {

// `attachmentIndices`: a list of unsigned 64-bit integers.
struct AttachmentIndexList {
  std::vector<std::uint64_t> values;
};

// kivo_export_message (window, app, gate, `messageId`, `targetId`,
// `requestId`, `attachmentIndices`: absent or null for the whole message).
void kivo_export_message(core::Window window, core::App& app, mail_engine::EngineGate& gate,
                         std::string message_id, std::string target_id, std::string request_id,
                         std::optional<AttachmentIndexList> attachment_indices, core::Reply reply);

// kivo_discover_targets (window): the body, bound to the application.
std::function<void(core::Window, core::Reply)> kivo_discover_targets_command(core::App& app);

// kivo_message_options (window, app, gate, `messageId`).
void kivo_message_options(core::Window window, core::App& app, mail_engine::EngineGate& gate,
                          std::string message_id, core::Reply reply);

}  // namespace velmora::mail_kivo

namespace velmora::core {

template <>
struct ArgConverter<mail_kivo::AttachmentIndexList> {
  static constexpr std::string_view type_name = "list of u64";
  static std::variant<mail_kivo::AttachmentIndexList, std::string> convert(const Json& v);
};

}  // namespace velmora::core
