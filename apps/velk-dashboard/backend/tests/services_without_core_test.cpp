// The dashboard services over a store that has no core link: every
// operation is still registered except the directory's, and the roads to
// the core say that no core is attached.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "cbor_text.h"
#include "rendered_fixture.h"
#include "velk/app_base/app_databases.h"
#include "velk/app_base/service_startup.h"
#include "velk/dashboard/dashboard_services.h"

namespace velk::dashboard::testing {
namespace {

class ReplySink final : public sdk::FrameSink {
 public:
  Result<void, sdk::SdkError> send(const cbor::Value& frame) override {
    std::lock_guard lock(mutex_);
    if (!done_) reply_.set_value(frame);
    done_ = true;
    return {};
  }
  cbor::Value get() { return future_.get(); }

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::promise<cbor::Value> reply_;
  std::future<cbor::Value> future_ = reply_.get_future();
};

struct NoCore {
  std::shared_ptr<sdk::RpcServer> server = sdk::RpcServer::create();
  SharedContext ctx;
  std::uint64_t session = server->open_session();

  NoCore() {
    std::string tmpl = "/tmp/velk-nocore-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    auto services = app_base::open_ds(dir, nullptr, nullptr, std::nullopt, app_base::app_runtime()).value();
    ctx = start_dashboard_services(
        server, DashboardContext{services, open_test_rendered(), app_base::SignalBus{}, &app_base::app_runtime(), {}});
  }
  // The first frame answering `op` with `args`.
  cbor::Value call(const char* op, cbor::Value args) {
    auto sink = std::make_shared<ReplySink>();
    server->handle_frame(cbor::Value::map({{t("op"), t(op)}, {t("args"), std::move(args)}, {t("id"), cbor::Value::integer(1)}}),
                         sink, nullptr, session);
    return sink->get();
  }
};

// The services live as long as the process, as in the program: the bus,
// the server and the operations hold each other.
NoCore& no_core() {
  static NoCore* rig = new NoCore();
  return *rig;
}

cbor::Value error_data(std::int64_t code, const std::string& msg) {
  return cbor::Value::map({{t("code"), cbor::Value::integer(code)}, {t("msg"), cbor::Value::text(msg)}});
}

TEST(ServicesWithoutCoreTest, CoreRoadsSayNoKernelAndTheDirectoryIsAbsent) {
  ::testing::internal::CaptureStderr();
  NoCore& rig = no_core();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[sync] no persistent sync progress (services have no app secrets); using in-memory cursors\n"),
            std::string::npos);

  EXPECT_EQ(*rig.call("velk", cbor::Value::array({t("identity.list")})).find("data"),
            error_data(500, "velk identity.list: no kernel attached"));
  EXPECT_EQ(*rig.call("dht.status", cbor::Value::map()).find("data"), error_data(500, "dht.status: no kernel attached"));
  EXPECT_EQ(*rig.call("directory.status", cbor::Value::array()).find("data"),
            error_data(300, "No method found: directory.status"));
  EXPECT_EQ(*rig.call("introduction.requests", cbor::Value::array()).find("data"), cbor::Value::array());
  EXPECT_EQ(*rig.call("identity.list", cbor::Value::array()).find("data"), cbor::Value::array());
  EXPECT_EQ(*rig.call("request.list", cbor::Value::array()).find("data"), cbor::Value::array());
  // A window closes in documents even when the core cannot be told.
  EXPECT_EQ(*rig.call("joinWindow.close", cbor::Value::array({cbor::Value::bytes({1})})).find("data"),
            cbor::Value::boolean(true));
}

TEST(DocumentTypesTest, IdentitySignersMustBeAnArrayEverythingElseIsFree) {
  NoCore& rig = no_core();
  const auto& store = *rig.ctx->services->store;
  auto doc = [](cbor::Value signers) { return cbor::Value::map({{t("name"), t("x")}, {t("signers"), std::move(signers)}}); };
  EXPECT_FALSE(store.validate_schema("identity", doc(cbor::Value::map())).ok());
  EXPECT_TRUE(store.validate_schema("identity", doc(cbor::Value::array())).ok());
  EXPECT_TRUE(store.validate_schema("identity", cbor::Value::map()).ok());
  for (const char* type : {"contact", "request", "pullRoots", "introduction-request"}) {
    EXPECT_TRUE(store.validate_schema(type, doc(cbor::Value::integer(1))).ok()) << type;
  }
  // The registrations of the first start stay; a second round fails quietly.
  auto again = rig.ctx->services->store->register_schema(document::TypeSchema{"contact", {}, {}, {}, {}}, {});
  EXPECT_FALSE(again.ok());
}

}  // namespace
}  // namespace velk::dashboard::testing
