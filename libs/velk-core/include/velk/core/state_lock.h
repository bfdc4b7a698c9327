// One state folder, one core. Two cores on one folder remove each other's
// temporary files and rename half-written files over each other's state, so
// a core takes an exclusive lock on its folder (the working directory)
// before it reads or writes any file there, and holds it until the process
// ends. The lock file names the holding process, so that a refused core can
// say who holds the folder. A killed holder frees the folder at once: the
// kernel drops the lock with the process.
#pragma once

#include <string>

// The lock file, in the state folder. Not "velk.lock": the desktop program
// holds that one in the same folder for its own single-instance check, and
// a second lock on it, even from the same process, would be refused.
inline constexpr char kVelkStateLockFile[] = "velk-core.lock";

// Locks the working directory for this process. True when the lock is held,
// also when this process took it before (the desktop program takes it before
// it starts its embedded core on a thread). Otherwise false, with the reason
// to show in `refusal`.
bool velk_state_folder_lock(std::string* refusal);
