/*
 * Exercises the login state value, the cell that holds the current state, and the callback that
 * feeds handshake results into that cell. The cell tests register listeners, drive changes through
 * set and compare what the listeners recorded. The callback test goes one step further out and
 * reads the outcome back with get. All of it runs in memory, with no core or connection.
 */
#include "velk/app_base/login_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velk::app_base {
namespace {

using Kind = sdk::HandshakeStatus::Kind;

TEST(LoginStateTest, NamesAndEquality) {
  EXPECT_EQ(LoginState::normal().name(), "normal");
  EXPECT_EQ(LoginState::pending().name(), "pending");
  EXPECT_EQ(LoginState::denied("x").name(), "denied");
  EXPECT_EQ(LoginState::core_key_changed().name(), "coreKeyChanged");

  EXPECT_EQ(LoginState::denied("a"), LoginState::denied("a"));
  EXPECT_NE(LoginState::denied("a"), LoginState::denied("b"));
  EXPECT_NE(LoginState::pending(), LoginState::normal());
}

TEST(LoginCellTest, ListenersHearOnlyRealChangesInOrder) {
  LoginCell cell;
  std::vector<std::string> seen;
  ASSERT_TRUE(cell.listen([&](const LoginState& s) { seen.push_back("a:" + std::string(s.name()) + s.reason); }));
  ASSERT_TRUE(cell.listen([&](const LoginState& s) { seen.push_back("b:" + std::string(s.name())); }));
  // Each listener is called once at registration with the current state.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:normal", "b:normal"}));
  seen.clear();

  // Six sets make three changes. Normal is already the state, and the second pending and the
  // second denied B repeat the one before, so these three are silent. Denied A to denied B does
  // count, because the reason is part of equality. For each change listener a hears it before b,
  // in order of registration.
  cell.set(LoginState::normal());
  cell.set(LoginState::pending());
  cell.set(LoginState::pending());
  cell.set(LoginState::denied("A"));
  cell.set(LoginState::denied("B"));
  cell.set(LoginState::denied("B"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a:pending", "b:pending", "a:deniedA", "b:denied", "a:deniedB",
                                            "b:denied"}));
  EXPECT_EQ(cell.get(), LoginState::denied("B"));
}

TEST(LoginCellTest, AFailingListenerPoisonsTheCellAndLaterUpdatesAreDropped) {
  LoginCell cell;
  int calls = 0;
  ASSERT_TRUE(cell.listen([&](const LoginState& s) {
    ++calls;
    if (s == LoginState::pending()) throw std::runtime_error("listener failed");
  }));
  EXPECT_THROW(cell.set(LoginState::pending()), std::runtime_error);
  cell.set(LoginState::core_key_changed());
  // One call came at registration and one was the call that threw. The later core_key_changed adds
  // none, although this listener would have accepted it.
  EXPECT_EQ(calls, 2);
  // A poisoned cell has no state to give, so get is empty and a caller has to check it before use.
  // A new listener is refused without its usual first call, which is why the count stays at 2
  // below.
  EXPECT_FALSE(cell.get().has_value());
  EXPECT_FALSE(cell.listen([&](const LoginState&) { ++calls; }));
  EXPECT_EQ(calls, 2);
}

TEST(LoginStatusCallbackTest, MapsEachOutcomeAndAnnouncesPendingOnStderr) {
  auto cell = std::make_shared<LoginCell>();
  auto callback = login_status_callback("Dashboard", cell);
  struct Case {
    sdk::HandshakeStatus status;
    LoginState expected;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {{Kind::Pending, {}, {}}, LoginState::pending(),
       "[velk] Dashboard: waiting for approval in the Velk dashboard\n"},
      {{Kind::Denied, {}, "not today"}, LoginState::denied("not today"), ""},
      {{Kind::CoreKeyChanged, {}, {}}, LoginState::core_key_changed(), ""},
      {{Kind::Approved, {}, {}}, LoginState::normal(), ""},
  };
  // The cases share one cell, so their order matters: Approved comes after CoreKeyChanged and has
  // to bring the state back to normal, which a fresh cell would show anyway.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    callback(c.status);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(cell->get(), c.expected);
  }
}

}  // namespace
}  // namespace velk::app_base
