#pragma once
// The standalone compose window ("compose"): at most one, opened or brought
// forward by the command open_compose.

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "platform/host.hpp"
#include "support/text.hpp"

namespace velmora::lib {

// The command kernel's types are this layer's vocabulary.
using namespace core;  // NOLINT(google-build-using-namespace)

inline constexpr char kComposeLabel[] = "compose";
inline constexpr char kComposePage[] = "index.html?compose=1";

// The window as it is created (hidden, titled in the current language).
platform::WindowSpec compose_window_request();

// Command (asynchronous): null when the compose window is open and focused.
void open_compose(App& app, Reply reply);
// The body, for callers that wait themselves.
Status open_compose_window(App& app);

namespace texts {
inline constexpr BiText kSavingBeforeQuit{
    "Velmora zapisuje okna przed zakończeniem. Poczekaj na zakończenie lub anulowanie.",
    "Velmora is saving windows before quitting. Wait for completion or cancellation."};
}

}  // namespace velmora::lib
