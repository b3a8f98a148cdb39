#pragma once
// The quick menu of the notification-area icon: a small page ("tray.html") in
// the window "tray-menu", opened by a right click next to the icon.
//
// Each opening is a new generation. The quick-menu thread ("tray-menu")
// does all window work in the order the requests were sent: it builds the
// window once, places and hides it, announces the generation to the page with
// "velmra:tray-opened", shows it when the page reports ready within 15 s, and
// closes the generation otherwise. Page commands name their generation; one
// for an older generation is refused or does nothing. The window is never
// really closed: a close is turned into hiding, so the next opening reuses it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "desktop_runtime/mail_check.hpp"
#include "desktop_runtime/runtime.hpp"
#include "platform/host.hpp"
#include "support/text.hpp"
#include "tray_menu/placement.hpp"
#include "tray_menu/state.hpp"

namespace velmora::tray_menu {

inline constexpr std::string_view kTrayMenuLabel = "tray-menu";
inline constexpr std::string_view kTrayMenuPage = "tray.html";
inline constexpr std::string_view kTrayOpenedEvent = "velmra:tray-opened";
inline constexpr std::string_view kTrayClosedEvent = "velmra:tray-closed";
inline constexpr std::string_view kTrayNavigateEvent = "velmra:tray-navigate";
inline constexpr std::chrono::seconds kReadyLimit{15};

// The view that an action asks the main window to open, if any.
std::optional<std::string_view> navigation_view(TrayAction action);
std::string_view action_name(TrayAction action);

// The generation of the open menu; "The menu is already closed." when none is
// open or the exit runs, "The menu is unavailable." without a usable state.
Result<std::uint64_t> current_tray_generation(core::App& app);
bool tray_menu_open(core::App& app);

// A right click at the icon.
void open_tray_menu(core::App& app, const TrayAnchor& anchor);
// Hands a request to the quick-menu thread, starting it on first use.
Status send_tray_request(core::App& app, const TrayRequest& request);
// Closes generation `g` if it is the open one: hides the window and tells the
// page. Another generation: nothing.
Status close_tray_menu(core::App& app, std::uint64_t g);
// The thread body.
void tray_menu_worker(core::App& app, std::shared_ptr<TrayRequestQueue> queue);

// What happened at the icon: right click opens the menu, left click brings the
// program forward, the rest is ignored.
void on_tray_icon_event(core::App& app, const platform::TrayEvent& event);

// The exit's hooks: the menu closes and stays shut until the exit is cancelled.
void close_tray_menu_for_exit(core::App& app);
void clear_tray_menu_closing(core::App& app);

// Registers TrayState and makes the icon "velmra-tray".
Status create_tray_icon(core::App& app, TrayHooks hooks);
// Fills the desktop runtime's hooks that belong to the quick menu.
void attach(desktop_runtime::DesktopNeighbours& neighbours, TrayHooks hooks);

namespace texts {
inline constexpr BiText kUnavailable{"Menu jest niedostępne.", "The menu is unavailable."};
inline constexpr BiText kAlreadyClosed{"Menu jest już zamknięte.", "The menu is already closed."};
inline constexpr BiText kReopened{"Menu zostało ponownie otwarte.", "The menu was reopened."};
inline constexpr BiText kOnlyInMenu{"To działanie jest dostępne tylko w menu Velmory.",
                                    "This action is only available in the Velmora menu."};
inline constexpr BiText kOnlyInMain{"To działanie jest dostępne tylko w głównym oknie.",
                                    "This action is only available in the main window."};
inline constexpr BiText kCannotOpenView{"Nie można otworzyć widoku.", "Cannot open the view."};
inline constexpr BiText kCannotOpenMenu{"Nie można otworzyć menu.", "Cannot open the menu."};
inline constexpr BiText kCannotBuildMenu{"Nie można otworzyć menu Velmory.",
                                         "Cannot open the Velmora menu."};
inline constexpr BiText kPositionMissing{"Brak położenia menu.", "The menu position is missing."};
inline constexpr BiText kCannotPrepare{"Nie można przygotować menu.", "Cannot prepare the menu."};
inline constexpr BiText kCannotShow{"Nie można pokazać menu.", "Cannot show the menu."};
inline constexpr BiText kCannotClose{"Nie można zamknąć menu.", "Cannot close the menu."};
inline constexpr BiText kNotReady{
    "Nie można przygotować menu Velmory. Otwórz program lewym przyciskiem ikony.",
    "Cannot prepare the Velmora menu. Left-click the icon to open the app."};
inline constexpr BiText kCannotRead{"Nie można odczytać menu.", "Cannot read the menu."};
inline constexpr BiText kCannotChangeSound{"Nie można zmienić dźwięku.",
                                           "Cannot change the sound."};
inline constexpr BiText kCannotCheckAccounts{"Nie można sprawdzić kont.", "Cannot check accounts."};
inline constexpr BiText kAddAccount{"Dodaj konto pocztowe w Velmorze.",
                                    "Add a mail account in Velmora."};
// The answer of "sync" while no background check can be woken.
inline constexpr const BiText& kCannotStartCheck = desktop_runtime::texts::kCannotStartChecking;
}  // namespace texts

}  // namespace velmora::tray_menu
