#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veldari::main {

// A pool on which every task occupies one thread until it ends. When no thread is idle the
// pool starts another one, so a long task (a processing run) never delays a short one (an
// export) and tasks that wait for each other cannot deadlock. Idle threads are reused.
class TaskPool {
 public:
  TaskPool() = default;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Runs every queued task to its end, then joins the threads.
  ~TaskPool();

  // Starts `task` on a pool thread. Exceptions thrown by the task are swallowed; callers wrap
  // their bodies so that every call still gets its answer. Throws std::system_error when no
  // thread can be started for it; the task is then dropped, never run.
  void submit(std::function<void()> task);

  // Blocks until no task is queued or running.
  void wait_idle();

  // Threads started so far (for tests and diagnostics).
  std::size_t thread_count() const;

 private:
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_threads_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace veldari::main
