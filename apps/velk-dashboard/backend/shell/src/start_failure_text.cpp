#include "velk/shell/start_failure_text.h"

namespace velk::shell {

StartFailureText start_failure_text(const std::string& error) {
  StartFailureText text{"", "Velk failed to start: " + error};
  // The one cause a person can mend at once; the vault says it in these words.
  if (error.find("the keyring that holds the key stayed locked") != std::string::npos) {
    text.headline = "The keyring that holds Velk's key stayed locked. Unlock it when Velk asks, then start Velk again.";
  } else {
    text.headline =
        "Something Velk needs could not be set up. Start Velk again; if it fails again, the details say what went wrong.";
  }
  return text;
}

}  // namespace velk::shell
