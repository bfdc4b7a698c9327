// start_dashboard_services: the dashboard's own services once the app
// services, the web UI's RPC server and the signal bus exist. Registers the
// document types and every dashboard operation, starts the two listener
// threads and sync with the dashboard's hooks. Absorbs every failure.
#pragma once

#include <memory>

#include "velk/dashboard/dashboard_context.h"
#include "velk/document/db_key.h"
#include "velk/sdk/rpc_server.h"

namespace velk::dashboard {

// The sync-progress key from the vault's master key; the caller wipes it.
document::DatabaseKey derive_database_key(const keyslots::AppSecrets& secrets, const char* label);

// Must not run on a worker of `ctx.runtime`: it blocks on the progress
// database's open. Gives the context every operation holds.
SharedContext start_dashboard_services(const std::shared_ptr<sdk::RpcServer>& server, DashboardContext ctx);

}  // namespace velk::dashboard
