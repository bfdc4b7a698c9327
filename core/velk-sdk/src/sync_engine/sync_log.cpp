#include "velk/sdk/sync_engine/sync_log.h"

#include <cstdlib>

namespace velk::sdk {

bool sync_log_enabled() {
  static const bool enabled = std::getenv("VELK_SYNC_LOG") != nullptr;
  return enabled;
}

}  // namespace velk::sdk
