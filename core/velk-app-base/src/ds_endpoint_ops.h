// Shared by the document and trash methods: their context and replies.
#pragma once

#include <string_view>

#include "velk/app_base/service_startup_types.h"
#include "velk/app_base/signal_bus.h"
#include "velk/cbor/value.h"
#include "velk/document/editing/filter.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/sdk/rpc_server.h"

namespace velk::app_base {

// Captured once at registration, shared by every call.
struct EndpointContext {
  SharedAppServices services;
  SignalBus bus;
};

cbor::Value hash_bytes(const document::Hash& hash);
// 500 "<method>: <store error>".
void reply_store_error(const sdk::Reply& reply, std::string_view method,
                       const document::StoreError& error);
// The edit filter {hash: bytes}.
document::EditFilter hash_filter(const document::Hash& hash);

void trash_list(const EndpointContext& ctx, const cbor::Value& args, const sdk::Reply& reply);
void trash_restore(const EndpointContext& ctx, const cbor::Value& args, const sdk::Reply& reply);

}  // namespace velk::app_base
