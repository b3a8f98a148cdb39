#pragma once
// The program's command table.

#include "lib/dispatcher.hpp"

namespace velmora::lib {

// Registers every command whose body exists. Start-up calls it once on the
// dispatcher it hands to the shell.
void register_commands(Dispatcher& dispatcher);

}  // namespace velmora::lib
