#include "velk/core/core_files.h"

#include "velk/core/platform.h"

const velk_file_ops& velk_core_file_ops() {
  static const velk_file_ops ops{velk_fs_open, velk_fs_create, velk_fs_read,   velk_fs_write, velk_fs_lseek,
                                 velk_fs_sync, velk_fs_close,  velk_fs_rename, velk_fs_remove};
  return ops;
}
