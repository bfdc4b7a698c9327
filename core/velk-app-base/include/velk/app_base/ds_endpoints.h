// The generic document and trash methods the web UI calls on the app's
// RpcServer: "document.add", "document.edit", "document.save",
// "document.delete", "document.get", "document.purge", "trash.list" and
// "trash.restore". Every call is its own task on app_runtime() and answers
// exactly once: 400 for its arguments (endpoint_args.h), 409 for a stale
// edit filter, 500 "<method>: <store error>" for the store. The methods
// that change a document emit "peer.notify" ("document.purge":
// "document.changed") on the bus before a successful reply.
#pragma once

#include <memory>

#include "velk/app_base/service_startup_types.h"
#include "velk/app_base/signal_bus.h"
#include "velk/sdk/rpc_server.h"

namespace velk::app_base {

// Registers the eight methods in their fixed order, each replacing any
// handler of the same name. Panics with "methods poisoned".
void register_document_endpoints(sdk::RpcServer& server, SharedAppServices services,
                                 SignalBus bus);

}  // namespace velk::app_base
