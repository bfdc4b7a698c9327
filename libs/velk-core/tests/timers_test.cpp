/*
 * Checks on which ticks timers fire and in what order, by driving the core's tick counter by hand.
 * Callbacks append "name@time" to a shared log that is compared whole, so an extra, missing or
 * reordered firing fails. The last test watches calls on a fake pool instead.
 */
#include "velk/core/timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_pool.h"
#include "test_support.h"

namespace {

struct firing_log {
  velk_core* core;
  std::vector<std::string> fired;
};

struct named_timer {
  firing_log* log;
  std::string name;
};

void record(velk_core* core, void* context) {
  auto* timer = static_cast<named_timer*>(context);
  timer->log->fired.push_back(timer->name + "@" + std::to_string(velk_core_time(core)));
}

// Does nothing when the counter is already reached, so targets are absolute times, not numbers of
// ticks.
void tick_to(velk_core* core, uint32_t counter) {
  while (velk_core_time(core) < counter) velk_core_tick(core);
}

TEST(Timers, RepeatingAndOneShotFireOnTheirTicksInOrderAdded) {
  auto core = velk_test::make_core();
  firing_log log{core.get(), {}};
  named_timer every5{&log, "every5"}, once{&log, "once"}, also5{&log, "also5"};
  // Starting at 10 shows that intervals run from the time of adding: 10 + 5 gives 15.
  tick_to(core.get(), 10);
  velk_timer_add(core.get(), record, &every5, 5);
  velk_timer_add_oneshot(core.get(), record, &once, 5);
  velk_timer_add(core.get(), record, &also5, 5);
  tick_to(core.get(), 26);
  EXPECT_EQ(log.fired, (std::vector<std::string>{"every5@15", "once@15", "also5@15", "every5@20",
                                                 "also5@20", "every5@25", "also5@25"}));
  EXPECT_EQ(core->timers.size(), 2u);  // the one-shot timer is gone
}

TEST(Timers, IntervalZeroFiresEveryTick) {
  auto core = velk_test::make_core();
  firing_log log{core.get(), {}};
  named_timer t{&log, "t"};
  velk_timer_add(core.get(), record, &t, 0);
  tick_to(core.get(), 3);
  EXPECT_EQ(log.fired, (std::vector<std::string>{"t@1", "t@2", "t@3"}));
}

// A timer added by a callback fires in the same tick only when the walk
// still reaches it: not when the adder was the last timer in the list.
TEST(Timers, TimerAddedDuringWalkByLastTimerWaitsForNextTick) {
  auto core = velk_test::make_core();
  // Static because a lambda without captures can still use it; cleared below since it outlives one
  // run of the test.
  static firing_log log{nullptr, {}};
  static named_timer added{&log, "added"};
  log.fired.clear();
  velk_timer_add_oneshot(
      core.get(),
      [](velk_core* c, void*) {
        log.fired.push_back("adder@" + std::to_string(velk_core_time(c)));
        // Interval 0 added at tick 1, after the walk's last timer, first fires at tick 2.
        velk_timer_add_oneshot(c, record, &added, 0);
      },
      nullptr, 1);
  tick_to(core.get(), 2);
  EXPECT_EQ(log.fired, (std::vector<std::string>{"adder@1", "added@2"}));
}

TEST(Timers, MaintenanceRunsAtTicks61And122) {
  auto core = velk_test::make_core();
  auto pool = std::make_unique<velk_test::fake_pool>();
  // Taken before the move, which leaves `pool` null.
  auto* fake = pool.get();
  core->services.pool = std::move(pool);
  std::vector<uint32_t> runs;
  for (int i = 0; i < 130; ++i) {
    velk_core_tick(core.get());
    if (!fake->calls.empty()) runs.push_back(velk_core_time(core.get()));
    // Emptied after each tick so that a call counts only for the tick that made it.
    fake->calls.clear();
  }
  EXPECT_EQ(runs, (std::vector<uint32_t>{61, 122}));
}

}  // namespace
