// Contact requests between two dashboard backends' embedded cores.
#include "two_backends_fixture.h"

namespace velk::dashboard::testing {
namespace {

// The request travels between the embedded cores and is decided through the
// backend's road to its core; the contact then shows through the contact
// list operation of both backends. (Deciding through "request.accept" needs
// the mirror of the core's requests into request documents.)
TEST_F(TwoBackends, ARequestDecidedThroughTheCoreRoadShowsTheContactOnBothSides) {
  const auto ann = a_->create_identity("Ann");
  const auto bob = b_->create_identity("Bob");
  ASSERT_NO_FATAL_FAILURE(request_contact(ann, bob));
  ASSERT_TRUE(eventually([&] {
    return mentions(b_->backend.core("identity.contact.request.list").data, ann);
  })) << b_->backend.log() << a_->backend.log();
  EXPECT_FALSE(mentions(a_->contacts(ann), bob));

  Answer accepted =
      b_->backend.core("identity.contact.request.accept", Value::array({Value::bytes(bob), Value::bytes(ann)}));
  ASSERT_TRUE(accepted.ok) << accepted.code << " " << accepted.msg;

  EXPECT_TRUE(eventually([&] { return mentions(b_->contacts(bob), ann); })) << b_->backend.log();
  EXPECT_TRUE(eventually([&] { return mentions(a_->contacts(ann), bob); }))
      << a_->backend.log() << b_->backend.log();
  EXPECT_FALSE(mentions(b_->backend.core("identity.contact.request.list").data, ann));
}

}  // namespace
}  // namespace velk::dashboard::testing
