#pragma once
// The program's command table.

#include "core/dispatcher.hpp"

namespace velmora::lib {

// The command kernel's types are this layer's vocabulary.
using namespace core;  // NOLINT(google-build-using-namespace)

// Registers every command whose body exists. Start-up calls it once on the
// dispatcher it hands to the shell.
void register_commands(Dispatcher& dispatcher);

}  // namespace velmora::lib
