// One call of an app-base method: the handler moves the request's args and
// its Reply into a task of its own on app_runtime() and returns at once.
// The task may block on the store, so it runs on the blocking pool.
#pragma once

#include <functional>
#include <utility>

#include "velk/app_base/service_startup.h"
#include "velk/sdk/rpc_server.h"

namespace velk::app_base {

using EndpointBody = std::function<void(const cbor::Value& args, const sdk::Reply& reply)>;

inline std::function<void(sdk::RpcRequest, sdk::Reply)> as_task(EndpointBody body) {
  return [body = std::move(body)](sdk::RpcRequest request, sdk::Reply reply) {
    // The handle is dropped: nothing waits for the call or cancels it.
    (void)app_runtime().spawn_blocking(
        [body, args = std::move(request.args), reply = std::move(reply)] { body(args, reply); });
  };
}

}  // namespace velk::app_base
