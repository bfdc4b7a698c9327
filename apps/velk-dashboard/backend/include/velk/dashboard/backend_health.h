// The backend's health as the page's start-up screen shows it: the report
// that opens every "signals" stream, and "backend.health" on the bus each
// time it changes. Start-up moves it from starting, through waiting for the
// system keyring when the vault's keystore call waits (the Secret Service
// may be asking the user), to ready. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "velk/app_base/signal_bus.h"
#include "velk/cbor/value.h"

namespace velk::dashboard {

// The page's line while the vault waits for the keyring.
inline constexpr const char* kWaitingForKeyring = "Vault: waiting for the system keyring";
// Said once, as a toast, when a new vault's keys went to a key file
// because the keyring refused them.
inline constexpr const char* kKeyFileNotice = "Keys are kept in a key file because the system keyring was refused.";

class BackendHealth {
 public:
  enum class Stage { kStarting, kWaitingForKeyring, kReady };

  // `stage` is where the backend is now: a backend that is already up
  // starts at kReady.
  BackendHealth(app_base::SignalBus bus, Stage stage);

  // Emits "backend.health" with the new report when the stage changes.
  void set(Stage stage);
  // The ready report carries what was noted as `notice` (several in the
  // order noted, one space apart), once: to the streams open when it is
  // emitted, or else to the next stream opened. The page shows it as a
  // toast.
  void note(std::string notice);
  void note_key_file_fallback() { note(kKeyFileNotice); }
  // The report for a "signals" stream that opens now.
  cbor::Value report_for_new_stream();

 private:
  cbor::Value report_locked(bool with_notice) const;
  // The ready report for a stream, taking the pending notice when asked.
  cbor::Value take_report_locked(bool may_tell);

  app_base::SignalBus bus_;
  std::mutex mutex_;
  Stage stage_;
  std::string notice_pending_;
  int streams_opened_ = 0;
};

}  // namespace velk::dashboard
