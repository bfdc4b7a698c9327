// The schema methods: "schema.list", "schema.get", "schema.capabilities",
// "schema.writeRules" and "schema.allCapabilities" expose the types the
// application registered in its document store. They answer inside the
// handler, without a task of their own.
#pragma once

#include "velk/app_base/service_startup_types.h"
#include "velk/cbor/value.h"
#include "velk/document/type_schema.h"
#include "velk/sdk/rpc_server.h"

namespace velk::app_base {

// Registers the five methods in their fixed order. Panics with
// "methods poisoned".
void register_schema_endpoints(sdk::RpcServer& server, SharedAppServices services);

// {type, required, label?, description?, values?, refDoc?, properties?, items?}
cbor::Value schema_field_value(const document::FieldSpec& field);

}  // namespace velk::app_base
