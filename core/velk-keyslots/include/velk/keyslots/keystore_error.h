// Errors of the platform keystore front end (the Secret Service through
// libsecret). They reach the user inside "platform keystore: {}".
#pragma once

#include <string>

namespace velk::keyslots {

struct KeystoreError {
  enum class Kind {
    PlatformFailure,   // "Platform failure: {}"
    NoStorageAccess,   // "Couldn't access platform storage: {}"
    NoEntry,           // "No matching credential found"
    BadEncoding,       // "Password data is not valid UTF-8"
    BadDataFormat,     // "Secret data is malformed: {}"
    BadStoreFormat,    // "Store data is malformed: {}"
    TooLong,           // "Value of '{}' is longer than the platform limit of {} chars"
    Invalid,           // "Value of '{}' is invalid: {}"
    Ambiguous,         // "Entry is matched by {} credentials: {}"
    NoDefaultStore,    // "No default store has been set, so cannot search or create entries"
    NotSupportedByStore,  // "Unsupported: {}"
  };
  Kind kind = Kind::PlatformFailure;
  std::string detail;   // the first "{}" of the kind's text
  std::string detail2;  // the second "{}" (TooLong, Invalid, Ambiguous)

  std::string message() const;
};

}  // namespace velk::keyslots
