// A restore may carry other operators, which the replay applies: each is
// judged by the write rules as the same operator alone would be, not only
// by the rule for deleting and restoring.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"

namespace velk::dashboard::testing {
namespace {

// The phone (01, beside 03) locks a field at 2000, then at 3000 writes a
// change of it, alone or beside `$restore`, on the live document or after
// deleting it (2500). A change of a locked field does not count either way
// (a deleted document stays deleted); one of an open field does.
TEST(RestoreWithOtherOperators, EachOperatorIsJudgedByTheWriteRules) {
  struct Case {
    const char* name;
    std::vector<const char*> locked;
    cbor::Value change;
    bool restore;
    bool deleted_first;
    std::set<Bytes> listed;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"push on locked signers", {"signers"}, add_signer(2), false, false, signer_ids({1, 3}), "Ann"},
      {"restore + push on locked signers", {"signers"}, add_signer(2), true, false, signer_ids({1, 3}), "Ann"},
      {"restore + push on locked signers, deleted", {"signers"}, add_signer(2), true, true, {}, "<none>"},
      {"restore + set on a locked name", {"name"}, retitle("Mallory"), true, false, signer_ids({1, 3}), "Ann"},
      {"restore + pull on locked signers", {"signers"}, remove_signer(1), true, false, signer_ids({1, 3}), "Ann"},
      {"restore + push, signers open", {"name"}, add_signer(2), true, false, signer_ids({1, 2, 3}), "Ann"},
      {"restore + set, name open, deleted", {"signers"}, retitle("Ann B"), true, true, signer_ids({1, 3}), "Ann B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog log(1000, {signer_element(1), signer_element(3)});
    log.take(log.edit(2000, 1, write_rules_locking(c.locked)));
    if (c.deleted_first) {
      log.take(log.edit(2500, 1, cbor::Value::map({{cbor::Value::text("$delete"), cbor::Value::boolean(true)}})));
    }
    log.offer(log.edit(3000, 1, c.restore ? with_restore(c.change) : c.change));
    EXPECT_EQ(hex_ids(log.listed()), hex_ids(c.listed));
    EXPECT_EQ(log.name(), c.title);
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
