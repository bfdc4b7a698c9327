// The common frame: jobs go through the blocking runner, a job that does not
// complete is reported with the job-failure text and leaves the lock free,
// calls from many threads share the one connection; the plaintext export.
#include <atomic>
#include <thread>

#include "fixture.h"

namespace velk::document::sqlite::testing {
namespace {

using FrameTest = DsTest;

TEST_P(FrameTest, JobThatDoesNotCompleteGivesTheJobFailureText) {
  enum class Mode { Cancel, PanicAfterRunning, Normal };
  Mode mode = Mode::Cancel;
  SqlitePersistence p(connection_, [&mode](std::function<void()> job) -> Result<void, std::string> {
    switch (mode) {
      case Mode::Cancel: return err(std::string("task cancelled"));
      case Mode::PanicAfterRunning:
        return run_inline([&job] {
          job();
          throw std::runtime_error("boom");
        });
      case Mode::Normal: return run_inline(std::move(job));
    }
    return {};
  });
  const StoredDocument d{doc({{"a", integer(1)}}), {}, std::nullopt};

  auto cancelled = p.put_document(hash_of(1), d);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "backend: spawn_blocking: task cancelled");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _ds_documents"), 0);  // nothing ran

  mode = Mode::PanicAfterRunning;
  auto panicked = p.put_document(hash_of(1), d);
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().display(), "backend: spawn_blocking: task panicked: boom");

  // The statement had run; the lock is free and the connection usable.
  mode = Mode::Normal;
  auto got = p.get_document(hash_of(1));
  ASSERT_TRUE(got) << error_text(got);
  EXPECT_TRUE(got->has_value());
}

TEST_P(FrameTest, StatementFailureIsTheSqliteText) {
  raw_sql("DROP TABLE _ds_bans");
  auto r = store().is_banned(hash_of(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "backend: sqlite: no such table: _ds_bans");
}

TEST_P(FrameTest, ManyThreadsShareTheConnection) {
  std::atomic<int> off_caller{0};
  // A blocking pool of one fresh thread per job, as the runtime's elastic pool.
  SqlitePersistence p(connection_, [&off_caller](std::function<void()> job) -> Result<void, std::string> {
    const auto caller = std::this_thread::get_id();
    Result<void, std::string> status;
    std::thread worker([&] {
      if (std::this_thread::get_id() != caller) ++off_caller;
      status = run_inline(std::move(job));
    });
    worker.join();
    return status;
  });
  constexpr int kThreads = 6, kEach = 20;
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto n = static_cast<std::uint8_t>(t * kEach + i);
        if (!p.put_document(hash_of(n), {doc({{"n", integer(n)}}), {}, std::nullopt})) ++failures;
        // Every thread writes the same shared row too: one row survives.
        if (!p.put_document(hash_of(255), {doc({{"t", integer(t)}}), {}, std::nullopt})) ++failures;
        auto got = p.get_document(hash_of(n));
        if (!got || !got->has_value()) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(off_caller.load(), kThreads * kEach * 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _ds_documents"), kThreads * kEach + 1);
}

TEST_P(FrameTest, PlaintextExportCopiesEveryTable) {
  ASSERT_TRUE(store().put_document(hash_of(1), {doc({{"a", integer(1)}}), {1}, std::nullopt}));
  LogEntry e;
  e.hash = e.root = hash_of(1);
  e.cbor = {0xa0};
  ASSERT_TRUE(store().append_log(e));
  ASSERT_TRUE(store().ban_root(hash_of(2)));

  const auto copy = dir_.path() / "plain-copy.db";
  auto done = store().export_plaintext(copy.string());
  ASSERT_TRUE(done) << error_text(done);

  auto plain = open_plain_ds(copy);
  ASSERT_TRUE(plain) << plain.error().text();
  SqlitePersistence from_copy(plain.value());
  auto got = from_copy.get_document(hash_of(1));
  ASSERT_TRUE(got && got->has_value()) << error_text(got);
  EXPECT_EQ((*got)->luid, Bytes{1});
  EXPECT_TRUE(from_copy.get_log_entry(hash_of(1))->has_value());
  EXPECT_TRUE(*from_copy.is_banned(hash_of(2)));

  auto refused = store().export_plaintext((dir_.path() / "missing" / "x.db").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("sqlite: ", 0), 0u) << refused.error().text;
  // Nothing stays attached: the store keeps working.
  EXPECT_TRUE(store().get_document(hash_of(1)));
}

INSTANTIATE_TEST_SUITE_P(Files, FrameTest, ::testing::Bool(), param_name);

}  // namespace
}  // namespace velk::document::sqlite::testing
