/*
 * Implements the App. The service getters hand out the non-owned platform services and stop the
 * process when one is null, and app_data_dir checks the folder service's answer.
 */
#include "core/app.hpp"

#include <cstdlib>
#include <cstdio>

namespace velmora::core {

namespace {

template <class T>
T& require(T* service, const char* what) {
  if (!service) {
    // A missing service is a wiring mistake of the program itself.
    std::fprintf(stderr, "velmora: the %s service is not set\n", what);
    std::abort();
  }
  return *service;
}

}  // namespace

App::App(AppServices services, Runtime::Options runtime_options)
    : services_(services), runtime_(std::make_unique<Runtime>(runtime_options)) {}

// Resetting inside the body makes the runtime's tasks finish before any member, including the
// shared states, is destroyed.
App::~App() { runtime_.reset(); }

platform::Host& App::host() const { return require(services_.host, "window host"); }

platform::Folders& App::folders() const { return require(services_.folders, "folders"); }

platform::SystemLanguages& App::system_languages() const {
  return require(services_.system_languages, "system languages");
}

Result<std::filesystem::path> App::app_data_dir() const {
  std::filesystem::path dir = folders().app_data_dir();
  // An empty or relative answer, for example "data", becomes the failure "unknown path", so
  // callers never receive a relative directory.
  if (dir.empty() || !dir.is_absolute()) return fail("unknown path");
  return dir;
}

}  // namespace velmora::core
