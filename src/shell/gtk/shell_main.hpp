#pragma once
// The program's entry, shared by the executable and its test builds.

#include "lib/startup.hpp"

namespace velmora::shell::gtk {

// The shell implements the platform's interfaces; their types are its vocabulary.
using namespace platform;  // NOLINT(google-build-using-namespace)

// Runs Velmora on GTK with the Linux services; answers the exit status.
int shell_main(int argc, char** argv, const lib::StartupSteps& steps = {});

}  // namespace velmora::shell::gtk
