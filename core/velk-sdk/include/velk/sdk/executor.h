// Executor: the app side's async runtime without coroutines. A fixed pool of
// task threads runs short jobs (`spawn`); an elastic blocking pool grows a
// thread per waiting job and retires threads that stay idle (`spawn_blocking`)
// for jobs that block on the core or on a peer. Both give a future of
// Result<T, JoinError>: an exception that leaves a job is caught at the job
// boundary and becomes the join error, so no job can end the process. When
// the blocking pool needs a thread that cannot be made, a live blocking thread
// takes the job later; with none live, spawn_blocking throws the failure and
// the job is not kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "velk/base/result.h"

namespace velk::sdk {

// Why a job did not complete: "task panicked: {what}" or "task cancelled".
struct JoinError {
  std::string text;
};

template <typename T>
using JoinResult = Result<T, JoinError>;

// The job's own result type for JoinResult (void becomes std::monostate).
template <typename F>
using JobValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                    std::invoke_result_t<F>>;

template <typename F>
using JoinHandle = std::future<JoinResult<JobValue<F>>>;

class Executor {
 public:
  // `task_threads` fixed task threads; blocking threads retire after `idle`.
  explicit Executor(std::size_t task_threads = 2,
                    std::chrono::milliseconds idle = std::chrono::seconds(10));
  // Waits for every queued job to run, then joins all threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  template <typename F>
  JoinHandle<F> spawn(F&& f) {
    return submit(std::forward<F>(f), false);
  }
  template <typename F>
  JoinHandle<F> spawn_blocking(F&& f) {
    return submit(std::forward<F>(f), true);
  }

  // The executor whose thread is calling, or the process's shared executor.
  static Executor& current();

  std::size_t blocking_threads() const;

  // Whether the calling thread is one of this executor's blocking threads: a
  // job meant for the blocking pool can run right there instead of waking
  // another thread while this one waits.
  bool on_blocking_thread() const;

 private:
  using Job = std::function<void()>;

  template <typename F>
  JoinHandle<F> submit(F&& f, bool blocking) {
    using V = JobValue<F>;
    auto promise = std::make_shared<std::promise<JoinResult<V>>>();
    auto future = promise->get_future();
    enqueue(
        [promise, fn = std::forward<F>(f)]() mutable {
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
              fn();
              promise->set_value(JoinResult<V>(std::monostate{}));
            } else {
              promise->set_value(JoinResult<V>(fn()));
            }
          } catch (const std::exception& e) {
            promise->set_value(err(JoinError{std::string("task panicked: ") + e.what()}));
          } catch (...) {
            promise->set_value(err(JoinError{"task panicked"}));
          }
        },
        blocking);
    return future;
  }

  void enqueue(Job job, bool blocking);
  void task_loop();
  void blocking_loop();
  void reap_retired(std::vector<std::thread>& out);

  const std::chrono::milliseconds idle_;
  mutable std::mutex mutex_;
  std::condition_variable task_cv_;
  std::condition_variable blocking_cv_;
  std::deque<Job> tasks_;
  std::deque<Job> blocking_jobs_;
  std::size_t blocking_idle_ = 0;
  std::size_t blocking_live_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> task_threads_;
  std::vector<std::thread> blocking_threads_;  // live and retired, not yet joined
  std::vector<std::thread::id> retired_;       // left their loop; joined on next enqueue
};

// Waits for a job and gives its result.
template <typename T>
JoinResult<T> block_on(std::future<JoinResult<T>>& future) {
  return future.get();
}
template <typename T>
JoinResult<T> block_on(std::future<JoinResult<T>>&& future) {
  return future.get();
}

}  // namespace velk::sdk
