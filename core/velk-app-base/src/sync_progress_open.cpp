// Opening sync_progress.db at start-up, and the in-memory stand-in when it
// cannot be opened.
#include <fmt/format.h>

#include <cstdio>

#include "velk/app_base/app_databases.h"
#include "velk/app_base/sync_progress.h"

namespace velk::app_base {

// Blocks the caller until the file is opened on the runtime's blocking pool. The job can fail to
// run, the open can fail, and the table can fail to be created; each gets its own prefix in the
// error text.
Result<std::shared_ptr<sdk::sync::SyncProgressStore>, std::string> open_sync_progress_db(
    const std::filesystem::path& state_dir, const document::DatabaseKey& key,
    sdk::Executor& runtime) {
  const std::filesystem::path path = state_dir / kSyncProgressFileName;
  // The job captures copies of path and key, so it does not depend on the caller's references.
  auto job = sdk::block_on(runtime.spawn_blocking([path, key] { return open_keyed_db(path, key); }));
  if (!job) return err(fmt::format("spawn_blocking: {}", job.error().text));
  auto opened = std::move(job).value();
  if (!opened) return err(fmt::format("open sync_progress.db: {}", opened.error().text()));
  // On failure the last handle goes with `opened`, which closes the file.
  auto store = SyncProgress::create_table(std::move(opened).value(), blocking_runner(runtime));
  if (!store) return err(fmt::format("init sync_progress: {}", store.error().text()));
  return std::shared_ptr<sdk::sync::SyncProgressStore>(std::move(store).value());
}

// Gives the caller a store in either case. On the memory fallback the reason goes to stderr, and
// cursors last only as long as the returned object.
std::shared_ptr<sdk::sync::SyncProgressStore> open_sync_progress_or_memory(
    const std::filesystem::path& state_dir, const document::DatabaseKey& key,
    sdk::Executor& runtime) {
  auto store = open_sync_progress_db(state_dir, key, runtime);
  if (store) return std::move(store).value();
  const std::string line = fmt::format(
      "[sync] no persistent sync progress ({}); using in-memory cursors\n", store.error());
  std::fputs(line.c_str(), stderr);
  return std::make_shared<sdk::sync::MemoryProgress>();
}

}  // namespace velk::app_base
