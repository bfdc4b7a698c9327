// Five devices listed by the phone (01) take themselves off one after the
// other and are listed again, each time by the four others together; then
// the last one listed signs a removal of an id no entry lists. A signer
// (a stolen device, say) writes all of it with keys it added. Ranking that
// removal must cost about as much as the listings are many, not as the ways
// back through them (each listing again by several doubles those): eighty
// such entries would hold every device of the identity busy for good, as
// it judges any removal of the log. Judged in a child process, killed when
// it has not answered long after a listing by one device at a time has.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "../lib/identity_answer.h"
#include "answered_log.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::relisting_chain_cost {
namespace {

constexpr int kDevices = 5;

std::vector<document::SyncItem> relisting_chain(const IdentityLog& maker, int relistings, bool by_all_others) {
  std::vector<document::SyncItem> items;
  for (int d = 0; d < kDevices; ++d) {
    items.push_back(maker.edit(200 + d, 1, add_signer(static_cast<std::uint8_t>(10 + d))));
  }
  std::uint8_t last = 10;
  for (int s = 0; s < relistings; ++s) {
    const auto d = static_cast<std::uint8_t>(10 + s % kDevices);
    items.push_back(maker.edit(1000 + 2 * s, d, remove_signer(d)));
    std::vector<std::uint8_t> others;
    for (int o = 0; o < kDevices; ++o) {
      if (10 + o != d) others.push_back(static_cast<std::uint8_t>(10 + o));
    }
    document::SyncItem relisting = maker.edit(1001 + 2 * s, others.front(), add_signer(d));
    for (std::size_t o = 1; by_all_others && o < others.size(); ++o) {
      relisting.signatures->push_back(signature_of(maker, others[o]));
    }
    items.push_back(relisting);
    last = d;
  }
  items.push_back(maker.edit(9000, last, retitle("last"), removal_of(150)));
  return items;
}

// Whether the rule answers `log` in a child process before `budget` runs out.
bool answers_within(const std::vector<document::LogEntry>& log, const document::EntryAllowed& allowed,
                    std::chrono::seconds budget) {
  const pid_t child = ::fork();
  if (child == 0) {
    const identity_rule::Answer answer = identity_rule::answer_log(log, allowed);
    ::_exit(current_in(answer).empty() ? 1 : 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + budget;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RelistingChainCost, GrowsWithTheListingsNotTheWaysBack) {
  const IdentityLog maker(100, {signer_element(1)});
  const document::EntryAllowed allowed = document::entry_allowed(*maker.store);
  for (const bool by_all_others : {false, true}) {
    SCOPED_TRACE(by_all_others ? "each listing again signed by the four others" : "each listed again by one device");
    const auto log = log_of(maker, relisting_chain(maker, 40, by_all_others));
    EXPECT_TRUE(answers_within(log, allowed, std::chrono::seconds(120)));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::relisting_chain_cost
