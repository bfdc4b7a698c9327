// The sync log switch: on when VELK_SYNC_LOG exists (any value, the empty
// one included), read once per process at first use. It gates only the
// progress lines of sync; failure lines always print.
#pragma once

namespace velk::sdk {

bool sync_log_enabled();

}  // namespace velk::sdk
