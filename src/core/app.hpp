#pragma once
// The application handle: what every command body and start-up step receives as
// "app". It gives access to the desktop shell (Host), the operating-system
// services, the task runtime and the shared states.
//
// Shared states are registered once each, by their type, and then reached from
// anywhere by that type (`app.state<StorageLock>()`); a module that owns a state
// registers it at start-up and nobody else needs to know the type's home.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

#include "platform/host.hpp"
#include "platform/services.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace velmora::core {

// The operating-system services this process runs with. Not owned; they outlive
// the App. A service the current program does not need may stay null.
struct AppServices {
  platform::Host* host = nullptr;
  platform::Folders* folders = nullptr;
  platform::SystemLanguages* system_languages = nullptr;
  platform::CredentialStore* credentials = nullptr;
  platform::Opener* opener = nullptr;
  platform::Autostart* autostart = nullptr;
  platform::Sound* sound = nullptr;
  platform::Quiet* quiet = nullptr;
  platform::DataProtection* data_protection = nullptr;
  // None in a build that cannot install its own updates.
  platform::UpdateInstaller* update_installer = nullptr;
};

class App {
 public:
  explicit App(AppServices services, Runtime::Options runtime_options = {});
  // Stops the runtime first (running tasks finish), then drops the shared states.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppServices& services() const { return services_; }
  platform::Host& host() const;
  platform::Folders& folders() const;
  platform::SystemLanguages& system_languages() const;
  Runtime& runtime() const { return *runtime_; }

  // Registers a shared state. Each type once: a second registration is refused
  // (false) and the first value stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard guard(states_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }

  // The registered state of type T, or nullptr.
  template <class T>
  T* try_state() const {
    std::lock_guard guard(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // For process-wide values that are created on first use rather than at
  // start-up: returns the registered T, registering make() first if absent.
  template <class T>
  T& state_or_create(const std::function<std::shared_ptr<T>()>& make) {
    std::lock_guard guard(states_mutex_);
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<void>(make());
    return *static_cast<T*>(slot.get());
  }

  // The application data directory ("<roaming data>/pl.quon.mail"), or the
  // path service's own text when it cannot be resolved.
  Result<std::filesystem::path> app_data_dir() const;

 private:
  AppServices services_;
  mutable std::mutex states_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::unique_ptr<Runtime> runtime_;  // declared last: destroyed first
};

}  // namespace velmora::core
