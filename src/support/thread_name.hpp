#pragma once
// The names of the program's own long-lived threads, as debuggers, top -H and
// /proc/<pid>/task/<tid>/comm show them. Linux keeps at most 15 bytes of a
// thread name and refuses a longer one outright (the thread keeps the process
// name), so each name is the thread's role without the program's prefix: the
// process itself is already called "velmora". A longer name does not compile.

#include <cstddef>
#include <string_view>

namespace velmora {

class ThreadName {
 public:
  template <std::size_t N>
  explicit consteval ThreadName(const char (&name)[N]) : name_(name, N - 1) {
    static_assert(N <= 16, "Linux keeps at most 15 bytes of a thread name");
  }
  std::string_view view() const { return name_; }
  const char* c_str() const { return name_.data(); }

 private:
  std::string_view name_;
};

namespace thread_names {
// Announces queued new mail, merged, with the popup and the sound.
inline constexpr ThreadName kMailDelivery{"mail-delivery"};
// Builds, shows and closes the new-mail popup.
inline constexpr ThreadName kMailPopup{"mail-popup"};
// Builds, places, shows and hides the quick menu.
inline constexpr ThreadName kTrayMenu{"tray-menu"};
// Refreshes the quick menu once the mail engine is free.
inline constexpr ThreadName kTrayAdmission{"tray-admission"};
// The update popup's controller.
inline constexpr ThreadName kUpdatePopup{"update-popup"};
}  // namespace thread_names

// Names the calling thread.
void name_this_thread(ThreadName name);

}  // namespace velmora
