// identity.remove closes the identity's links, but a link already closing
// has given its disconnect signal and is not closed again.
#include <gtest/gtest.h>

#include <cstring>

#include "../src/identity_ops/identity_ops.h"
#include "fake_pool.h"
#include "rpc_fixture.h"
#include "test_support.h"
#include "velk/core/core.h"
#include "velk/core/identity_service.h"

namespace {

TEST(IdentityRemove, SkipsLinksAlreadyClosing) {
  velk_test::temp_dir dir;
  auto core = velk_test::make_core();
  auto owned = std::make_unique<velk_test::fake_pool>(3);
  velk_test::fake_pool* pool = owned.get();
  core->services.pool = std::move(owned);
  velk_identity id;
  std::memset(id.uid, 5, 32);
  velk_identity_store(velk_core_identities(core.get()), &id);

  velk_connection_facts link;
  link.luid.fill(5);
  velk_connection_facts closing = link;
  closing.closing = true;
  velk_connection_facts other;
  other.luid.fill(6);
  pool->put(0, closing);
  pool->put(1, link);
  pool->put(2, other);

  velk_rpc_server* server = velk_rpc_server_init(core.get(), velk_test::server_send);
  velk_rpc_server_req req{server, "identity.remove", nullptr, 0, 1, nullptr, nullptr, nullptr, nullptr, nullptr};
  req.send_context = &req;
  velk_test::bytes args{0x81, 0x58, 0x20};  // [h'05...05'], 32 bytes
  args.resize(3 + 32, 5);
  velk_identity_ops::identity_remove(&req, args.data(), args.size());
  EXPECT_EQ(pool->calls, (std::vector<std::string>{"close 1"}));
  EXPECT_EQ(velk_identity_find(velk_core_identities(core.get()), id.uid), nullptr);
  velk_rpc_server_destroy(server);
}

}  // namespace
