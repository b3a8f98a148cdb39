#pragma once
// The asset set built into this executable from the web interface's build
// output (generated at build time).

#include "config/assets.hpp"

namespace velmora::config {

const AssetSet& embedded_assets();

}  // namespace velmora::config
