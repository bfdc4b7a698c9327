// The bodies of the debug methods (debug_endpoints.cpp for the database
// views, document_history_endpoints.cpp for one document in depth).
#pragma once

#include "velk/app_base/service_startup_types.h"
#include "velk/cbor/value.h"
#include "velk/sdk/rpc_server.h"

namespace velk::app_base {

void debug_document_edits_op(const AppServices& services, const cbor::Value& args,
                             const sdk::Reply& reply);
void debug_document_inspect_op(const AppServices& services, const cbor::Value& args,
                               const sdk::Reply& reply);
void debug_document_verify_op(const AppServices& services, const cbor::Value& args,
                              const sdk::Reply& reply);

}  // namespace velk::app_base
