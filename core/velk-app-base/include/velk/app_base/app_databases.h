// Opening the application's encrypted databases: ds.db (the document
// database in the state directory), rendered.db and any other keyed
// database. The opens block, so they run as jobs of the runtime's blocking
// pool; the calling thread waits for the job.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velk/app_base/service_startup_types.h"
#include "velk/base/result.h"
#include "velk/document/database_error.h"
#include "velk/document/db_key.h"
#include "velk/document/render_sqlite/rendered_connection.h"
#include "velk/document/sqlite/connection.h"
#include "velk/sdk/executor.h"

namespace velk::app_base {

// The key label of each database's derived key.
inline constexpr const char* kDsKeyLabel = "ds";
inline constexpr const char* kRenderedKeyLabel = "rendered";
inline constexpr const char* kDsFileName = "ds.db";

// Adapts the runtime's blocking pool to the persistence layer's runner: the
// error is the join error's text when the job threw or was cancelled.
document::sqlite::BlockingRunner blocking_runner(sdk::Executor& runtime);

// Blocking job: opens (creating) `path` read-write in no-mutex mode, keys it
// with its key check and runs "PRAGMA journal_mode = WAL; PRAGMA synchronous
// = NORMAL;". The connection is closed again on any failure.
Result<document::sqlite::SharedConnection, document::DatabaseError> open_keyed_db(
    const std::filesystem::path& path, const document::DatabaseKey& key);

// Opens state_dir/ds.db (creating the directory), encrypted when a key is
// given, and builds the document store over it: the renderer as its render
// handler, and with a kernel link the core as its signer and verifier. The
// result's kernel and secrets are absent; its login cell is new (Normal).
// Errors: "create state dir: {}" or "open ds: backend: open encrypted: {}"
// ("open: {}" without a key, "spawn_blocking: {}" for a failed job).
Result<SharedAppServices, std::string> open_ds(const std::filesystem::path& state_dir,
                                               std::shared_ptr<document::RenderHandler> renderer,
                                               std::shared_ptr<KernelLink> kernel,
                                               const std::optional<document::DatabaseKey>& key,
                                               sdk::Executor& runtime);

// open_rendered_db of the document layer as a blocking job: "open rendered
// db: {}" from the open, "spawn_blocking: {}" when the job did not complete.
Result<document::RenderedDatabase, std::string> open_rendered_db(const std::filesystem::path& path,
                                                                 const document::DatabaseKey& key,
                                                                 sdk::Executor& runtime);

}  // namespace velk::app_base
