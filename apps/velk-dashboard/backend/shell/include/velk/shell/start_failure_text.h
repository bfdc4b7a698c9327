// The words of the "Velk can't start" dialog for a start that failed once
// the window was up: the person reads what happened and what to do; the
// chain of technical causes stays under "Details" (and on standard error).
#pragma once

#include <string>

namespace velk::shell {

struct StartFailureText {
  std::string headline;  // one or two plain sentences
  std::string details;   // "Velk failed to start: {error}"
};

StartFailureText start_failure_text(const std::string& error);

}  // namespace velk::shell
