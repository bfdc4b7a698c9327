// identity.remove closes the identity's links, and identity.signer.remove the
// links the removed signer authenticated; a link already closing has given
// its disconnect signal and is not closed again.
#include <gtest/gtest.h>

#include <cstring>

#include "../src/identity_ops/identity_ops.h"
#include "fake_pool.h"
#include "rpc_fixture.h"
#include "test_support.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity_service.h"

namespace {

using handler = void (*)(velk_rpc_server_req*, const uint8_t*, size_t);

// A core with the identity 05…05 and a pool of plain link facts.
class LinkEnding : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<velk_test::fake_pool>(4);
    pool_ = owned.get();
    core_->services.pool = std::move(owned);
    std::memset(id_.uid, 5, 32);
    velk_identity_store(db(), &id_);
  }
  velk_identity_db* db() { return velk_core_identities(core_.get()); }

  // Runs `op` with the arguments [uid 05…05, extra...].
  void run(const char* op, handler body, const velk_test::bytes& extra = {}) {
    velk_rpc_server* server = velk_rpc_server_init(core_.get(), velk_test::server_send);
    velk_rpc_server_req req{server, op, nullptr, 0, 1, nullptr, nullptr, nullptr, nullptr, nullptr};
    req.send_context = &req;
    velk_test::bytes args{static_cast<uint8_t>(extra.empty() ? 0x81 : 0x82), 0x58, 0x20};
    args.resize(3 + 32, 5);
    args.insert(args.end(), extra.begin(), extra.end());
    body(&req, args.data(), args.size());
    velk_rpc_server_destroy(server);
  }

  velk_test::temp_dir dir_;
  std::unique_ptr<velk_core> core_ = velk_test::make_core();
  velk_test::fake_pool* pool_ = nullptr;
  velk_identity id_;
};

TEST_F(LinkEnding, IdentityRemoveSkipsLinksAlreadyClosing) {
  velk_connection_facts link;
  link.luid.fill(5);
  velk_connection_facts closing = link;
  closing.closing = true;
  velk_connection_facts other;
  other.luid.fill(6);
  pool_->put(0, closing);
  pool_->put(1, link);
  pool_->put(2, other);

  run("identity.remove", velk_identity_ops::identity_remove);
  EXPECT_EQ(pool_->calls, (std::vector<std::string>{"close 1"}));
  EXPECT_EQ(velk_identity_find(db(), id_.uid), nullptr);
}

TEST_F(LinkEnding, SignerRemoveClosesOnlyTheLinksTheRemovedSignerAuthenticated) {
  velk_signer kept, removed;
  std::memset(kept.public_key, 0x0A, 32);
  std::memset(removed.public_key, 0x0B, 32);
  // The test core writes no files: the signers are kept in memory alone.
  (void)velk_identity_add_signer(db(), id_.uid, kept);
  (void)velk_identity_add_signer(db(), id_.uid, removed);
  velk_id32 kept_id, removed_id;
  velk_sha256(kept.public_key, 32, kept_id.data());
  velk_sha256(removed.public_key, 32, removed_id.data());
  ASSERT_NE(velk_identity_find_signer(db(), id_.uid, removed_id.data()), nullptr);

  // Links from the identity's other devices, one for each signer, and a
  // link from a contact whose signer happens to carry the same id.
  velk_connection_facts by_removed;
  by_removed.ruid.fill(5);
  by_removed.rsid = removed_id;
  velk_connection_facts by_kept = by_removed;
  by_kept.rsid = kept_id;
  velk_connection_facts contact = by_removed;
  contact.ruid.fill(6);
  velk_connection_facts closing = by_removed;
  closing.closing = true;
  pool_->put(0, closing);
  pool_->put(1, by_kept);
  pool_->put(2, by_removed);
  pool_->put(3, contact);

  velk_test::bytes signer_arg{0x58, 0x20};
  signer_arg.insert(signer_arg.end(), removed_id.begin(), removed_id.end());
  run("identity.signer.remove", velk_identity_ops::signer_remove, signer_arg);
  EXPECT_EQ(pool_->calls, (std::vector<std::string>{"close 2"}));
  EXPECT_EQ(velk_identity_find_signer(db(), id_.uid, removed_id.data()), nullptr);
  EXPECT_NE(velk_identity_find_signer(db(), id_.uid, kept_id.data()), nullptr);
}

}  // namespace
