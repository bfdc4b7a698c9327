// schema.temporal over a rendered history table: byte strings restored,
// archived rows marked, any table trouble an empty answer.
#include <gtest/gtest.h>

#include <future>

#include "cbor_text.h"
#include "rendered_fixture.h"
#include "velk/app_base/service_startup.h"
#include "velk/dashboard/operations.h"

namespace velk::dashboard::testing {
namespace {

// Sends a schema.temporal call through an RpcServer and compares the data of its reply with rows
// written straight into the table. The sink passes the reply frame to a promise, and temporal
// waits on its future, with a new server and sink for each call. A sink takes one frame only: a
// second set_value would throw.
class OneReply final : public sdk::FrameSink {
 public:
  Result<void, sdk::SdkError> send(const cbor::Value& frame) override {
    promise.set_value(frame);
    return {};
  }
  std::promise<cbor::Value> promise;
};

cbor::Value temporal(const RenderedDb& db, cbor::Value args) {
  auto ctx = std::make_shared<const DashboardContext>(
      DashboardContext{nullptr, db, app_base::SignalBus{}, &app_base::app_runtime(), {}});
  keep_for_process(ctx);
  auto server = sdk::RpcServer::create();
  register_schema_temporal(*server, ctx);
  auto sink = std::make_shared<OneReply>();
  auto reply = sink->promise.get_future();
  server->handle_frame(cbor::Value::map({{t("op"), t("schema.temporal")}, {t("args"), std::move(args)},
                                         {t("id"), cbor::Value::integer(1)}}),
                       sink, nullptr, server->open_session());
  // Blocks until the sink has a frame. The data is copied out before the temporary frame it points
  // into is destroyed.
  return *reply.get().find("data");
}

TEST(SchemaTemporalTest, ArchivedRowsCarryRemovedAtAndRemovedBy) {
  RenderedDb db = open_test_rendered();
  // Row b is inserted before a but has the later added_at, so the expected order differs from
  // insertion order. Its removed_at column, 9, must win over the 0 in its JSON; c does not parse
  // and is left out, and d belongs to another document.
  exec(db, "INSERT INTO identity_signers (doc_hash, key, added_at, removed_at, removed_by, row) VALUES "
           "(x'01', 'b', 2, 9, x'ee', '{\"signerId\":{\"__buf\":\"0b\"},\"removedAt\":0}'),"
           "(x'01', 'a', 1, NULL, NULL, '{\"signerId\":{\"__buf\":\"0a\"}}'),"
           "(x'01', 'c', 3, NULL, NULL, 'not json'),"
           "(x'02', 'd', 1, NULL, NULL, '{}')");
  cbor::Value rows = temporal(db, cbor::Value::array({t("identity-signers"), cbor::Value::bytes({1})}));
  cbor::Value expected = cbor::Value::array({
      cbor::Value::map({{t("signerId"), cbor::Value::bytes({0x0a})}}),
      cbor::Value::map({{t("removedAt"), cbor::Value::integer(9)},
                        {t("signerId"), cbor::Value::bytes({0x0b})},
                        {t("removedBy"), cbor::Value::bytes({0xee})}}),
  });
  EXPECT_EQ(rows, expected);
  // An unknown table name must still give a reply, with an empty array as its data.
  EXPECT_EQ(temporal(db, cbor::Value::array({t("nope"), cbor::Value::bytes({1})})), cbor::Value::array());
}

}  // namespace
}  // namespace velk::dashboard::testing
