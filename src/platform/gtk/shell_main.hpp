#pragma once
// The program's entry, shared by the executable and its test builds.

#include "lib/startup.hpp"

namespace velmora::platform::gtk {

// Runs Velmora on GTK with the Linux services; answers the exit status.
int shell_main(int argc, char** argv, const lib::StartupSteps& steps = {});

}  // namespace velmora::platform::gtk
