// The web UI's diagnostic methods: "debug.ds.export_plain", "debug.ds.get",
// "debug.ds.list", "debug.document.inspect", "debug.document.edits" and
// "debug.document.verify". They only read (the export writes its one new
// file), emit nothing, and each call is its own task on app_runtime().
#pragma once

#include "velk/app_base/service_startup_types.h"
#include "velk/cbor/value.h"
#include "velk/document/store_ops/versions.h"
#include "velk/sdk/rpc_server.h"

namespace velk::app_base {

// Registers the six methods in their fixed order, each replacing any
// handler of the same name. Panics with "methods poisoned".
void register_debug_endpoints(sdk::RpcServer& server, SharedAppServices services);

// {"original", "states", "edits", "editCount"}; each edit is its envelope's
// entries followed by "hash", "receivedAt", "updatedAt" and "signed".
cbor::Value edit_history_record(const document::EditHistory& history);

}  // namespace velk::app_base
