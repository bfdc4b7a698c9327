#include "velk/sdk/executor.h"

#include <cstdio>

namespace velk::sdk {

namespace {
thread_local Executor* current_executor = nullptr;
thread_local const Executor* blocking_executor = nullptr;
}

Executor::Executor(std::size_t task_threads, std::chrono::milliseconds idle) : idle_(idle) {
  if (task_threads == 0) task_threads = 1;
  for (std::size_t i = 0; i < task_threads; ++i) task_threads_.emplace_back([this] { task_loop(); });
}

Executor::~Executor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  task_cv_.notify_all();
  blocking_cv_.notify_all();
  for (auto& t : task_threads_) t.join();
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(mutex_);
    blocking.swap(blocking_threads_);
  }
  for (auto& t : blocking) t.join();
}

Executor& Executor::current() {
  if (current_executor != nullptr) return *current_executor;
  static Executor shared(2);
  return shared;
}

bool Executor::on_blocking_thread() const { return blocking_executor == this; }

std::size_t Executor::blocking_threads() const {
  std::lock_guard lock(mutex_);
  return blocking_live_;
}

void Executor::enqueue(Job job, bool blocking) {
  std::vector<std::thread> finished;
  std::unique_lock lock(mutex_);
  reap_retired(finished);
  if (!blocking) {
    tasks_.push_back(std::move(job));
    lock.unlock();
    task_cv_.notify_one();
    for (auto& t : finished) t.join();
    return;
  }
  blocking_jobs_.push_back(std::move(job));
  if (blocking_idle_ >= blocking_jobs_.size()) {
    lock.unlock();
    blocking_cv_.notify_one();
    for (auto& t : finished) t.join();
    return;
  }
  // Every idle thread is spoken for: grow the pool by one.
  ++blocking_live_;
  try {
    blocking_threads_.emplace_back([this] { blocking_loop(); });
  } catch (...) {
    // No thread to be had: a live one takes the job when it is free; with
    // none, the caller learns that the job will not run.
    --blocking_live_;
    if (blocking_live_ == 0) {
      blocking_jobs_.pop_back();
      lock.unlock();
      for (auto& t : finished) t.join();
      throw;
    }
  }
  lock.unlock();
  for (auto& t : finished) t.join();
}

void Executor::reap_retired(std::vector<std::thread>& out) {
  // A retired thread has left its loop under the lock we now hold, so it
  // needs nothing more from us and joins at once.
  for (const auto id : retired_) {
    for (auto it = blocking_threads_.begin(); it != blocking_threads_.end(); ++it) {
      if (it->get_id() == id) {
        out.push_back(std::move(*it));
        blocking_threads_.erase(it);
        break;
      }
    }
  }
  retired_.clear();
}

void Executor::task_loop() {
  current_executor = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    task_cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping and drained
    Job job = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    job();  // jobs catch their own exceptions
    lock.lock();
  }
}

void Executor::blocking_loop() {
  current_executor = this;
  blocking_executor = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++blocking_idle_;
    const bool woke = blocking_cv_.wait_for(
        lock, idle_, [this] { return stopping_ || !blocking_jobs_.empty(); });
    --blocking_idle_;
    if (blocking_jobs_.empty()) {
      if (stopping_ || !woke) break;
      continue;
    }
    Job job = std::move(blocking_jobs_.front());
    blocking_jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  --blocking_live_;
  if (!stopping_) retired_.push_back(std::this_thread::get_id());
}

}  // namespace velk::sdk
