// The directory's operations for the web UI: "directory.status" answers at
// once, {connected, onThisMachine} (directory_on_this_machine: the page
// tells a directory nobody set up from one out of reach by it); "directory.time", "directory.find", "directory.publish",
// "directory.unpublish", "directory.remove" and "directory.friendRequest"
// check their arguments (400) and then run as blocking jobs.
#pragma once

#include <memory>

#include "velk/dashboard/dashboard_context.h"
#include "velk/dashboard/directory/directory_client.h"
#include "velk/sdk/rpc_server.h"

namespace velk::dashboard {

void register_directory_ops(sdk::RpcServer& server, const SharedContext& ctx,
                            std::shared_ptr<directory::DirectoryClient> client, bool on_this_machine);

}  // namespace velk::dashboard
