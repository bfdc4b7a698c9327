/*
 * Moves the work of an RPC method off the handler: the registered handler only spawns a job, and
 * that job runs the body and answers through the reply it owns.
 */
#include "velk/dashboard/dashboard_context.h"

#include "velk/dashboard/operations.h"

namespace velk::dashboard {

void DashboardContext::spawn(std::function<void()> body) const {
  // The job boundary catches what the body throws; nothing waits here.
  (void)runtime->spawn_blocking(std::move(body));
}

void register_task(sdk::RpcServer& server, const std::string& name, const SharedContext& ctx,
                   std::function<void(const DashboardContext&, const cbor::Value&, const sdk::Reply&)> body) {
  // The handler and its jobs share one body, so overlapping calls use the same captured state.
  auto shared_body = std::make_shared<decltype(body)>(std::move(body));
  server.register_method(name, [ctx, shared_body](sdk::RpcRequest request, sdk::Reply reply) {
    ctx->spawn([ctx, shared_body, args = std::move(request.args), reply = std::move(reply)] {
      (*shared_body)(*ctx, args, reply);
    });
  });
}

}  // namespace velk::dashboard
