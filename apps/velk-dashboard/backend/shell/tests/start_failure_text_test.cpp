// What the "Velk can't start" dialog says for a start that failed: one or
// two plain sentences of what happened and what to do, and the technical
// chain under "Details".
#include <gtest/gtest.h>

#include "velk/shell/start_failure_text.h"

namespace velk::shell {
namespace {

TEST(StartFailureText, SaysWhatHappenedAndWhatToDoWithTheChainAsDetails) {
  struct Case {
    const char* what;
    std::string error;
    std::string headline;
  };
  const std::string locked =
      "services: app secrets for Velk: platform keystore: Platform failure: the keyring that holds the key stayed locked";
  const Case cases[] = {
      {"a keyring left locked", locked,
       "The keyring that holds Velk's key stayed locked. Unlock it when Velk asks, then start Velk again."},
      {"anything else", "services: database: disk I/O error",
       "Something Velk needs could not be set up. Start Velk again; if it fails again, the details say what went wrong."},
  };
  for (const Case& c : cases) {
    const StartFailureText text = start_failure_text(c.error);
    EXPECT_EQ(text.headline, c.headline) << c.what;
    EXPECT_EQ(text.details, "Velk failed to start: " + c.error) << c.what;
  }
}

}  // namespace
}  // namespace velk::shell
