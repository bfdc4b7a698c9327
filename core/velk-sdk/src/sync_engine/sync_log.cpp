/*
 * Reads the VELK_SYNC_LOG switch that turns on the sync request log.
 */
#include "velk/sdk/sync_engine/sync_log.h"

#include "velk/sdk/log_switch.h"

namespace velk::sdk {

bool sync_log_enabled() { return log_switch_on("VELK_SYNC_LOG"); }

}  // namespace velk::sdk
