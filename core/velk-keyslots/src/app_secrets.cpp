/*
 * Turns the way a vault was unlocked into words for messages; an unlisted value gives an empty
 * view.
 */
#include "velk/keyslots/app_secrets.h"

namespace velk::keyslots {

std::string_view unlock_source_name(UnlockSource source) {
  switch (source) {
    case UnlockSource::Keystore: return "platform keystore";
    case UnlockSource::KeyFile: return "key file";
    case UnlockSource::UserSecret: return "user secret";
  }
  return "";
}

}  // namespace velk::keyslots
