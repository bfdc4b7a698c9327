// Velk's state folder holds the vault's keys and the databases: nobody but
// its owner may enter it or read a file in it. Velk writes everything with
// the umask 077; a folder left wider by an older Velk, or made by hand, is
// narrowed at start: folders to 0700, every other entry to its owner's bits
// alone. Symbolic links are not followed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "velk/app_base/core_location.h"

namespace velk::dashboard {

// The folders to keep private for `socket`: the state folder, and the
// socket's folder too when it is the default $HOME/.velk (a socket placed
// elsewhere may sit in a folder that is not ours alone).
std::vector<std::filesystem::path> private_state_roots(const std::filesystem::path& socket,
                                                       const std::filesystem::path& state_dir,
                                                       const app_base::EnvLookup& env);

// Narrows whatever under `roots` others may reach; the roots that had
// something to narrow, in order. Missing roots are skipped.
std::vector<std::filesystem::path> make_private(const std::vector<std::filesystem::path>& roots);

// make_private, then one line "[velk] made {folders} private: only you can
// read Velk's state now" on standard error when something was narrowed.
void keep_state_private(const std::vector<std::filesystem::path>& roots);

}  // namespace velk::dashboard
