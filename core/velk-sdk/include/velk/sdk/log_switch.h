// The switches of optional diagnostic lines on standard error, such as
// VELK_SYNC_LOG and VELK_MIRROR_LOG. A switch is on when its environment
// variable exists, whatever its value (the empty one included). Each is read
// once per process, at its first use: changing the environment afterwards
// changes nothing until the process restarts.
//
// Thread-safe.
#pragma once

#include <string_view>

namespace velk::sdk {

bool log_switch_on(std::string_view variable);

}  // namespace velk::sdk
