#pragma once
// Where a popup goes: flush in the corner of the work area nearest to the
// notification-area icon, on the side of the panel that holds it, and which
// screen edge that is (the page animates from it). Without an icon rectangle
// the panel is found from the gaps between the monitor and its work area.
// Also the two questions every popup asks before it appears.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "platform/host.hpp"
#include "support/text.hpp"

namespace velmora::mail_popup {

enum class PopupEdge { top = 0, bottom = 1, left = 2, right = 3 };
std::string_view serialize_popup_edge(PopupEdge edge);

// Physical pixels of the virtual screen.
struct PopupAnchor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PopupEdge edge = PopupEdge::bottom;
  friend bool operator==(const PopupAnchor&, const PopupAnchor&) = default;
};

// The placement itself, from the monitors (physical pixels) and the icon's
// rectangle (physical pixels, when known); `width` and `height` are logical.
Result<PopupAnchor> place_popup(const std::vector<platform::Monitor>& monitors,
                                std::optional<platform::Rect> tray, double width, double height);

// The same for the icon "velmra-tray" and the monitors the shell reports. Must
// not run on the event-loop thread (the shell answers from there).
Result<PopupAnchor> popup_anchor_at_tray(core::App& app, double width, double height);

// True when no popup may appear now (see platform::Quiet); never fails.
bool is_user_busy(core::App& app);

// True while the new-mail popup is pending, shown or closing, or its window
// exists.
bool is_mail_popup_active(core::App& app);

namespace texts {
inline constexpr BiText kNoNotificationArea{"Nie można ustalić obszaru powiadomienia.",
                                            "Cannot determine the notification area."};
}  // namespace texts

}  // namespace velmora::mail_popup
