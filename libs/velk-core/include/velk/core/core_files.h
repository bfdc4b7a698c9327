// The file operations of the running core: its replaceable platform hooks
// (velk_fs_*), so that a host that replaces them holds every file of the
// core, settings, app records, identities and requests alike.
#pragma once

#include "velk/core/identity/store_files.h"

const velk_file_ops& velk_core_file_ops();
