#include "main/task_pool.hpp"

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>

namespace veldari::main {
namespace {

TEST(TaskPool, TasksThatWaitForEachOtherAllRun) {
  // Each task waits until all of them have started: it only finishes if every task has a
  // thread of its own at the same time.
  constexpr int n = 12;
  TaskPool pool;
  std::promise<void> all_started;
  auto started_future = all_started.get_future().share();
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < n; ++i) {
    pool.submit([&] {
      if (++started == n) all_started.set_value();
      started_future.wait();
      ++finished;
    });
  }
  pool.wait_idle();
  EXPECT_EQ(finished.load(), n);
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(n));
}

TEST(TaskPool, ShortTaskRunsWhileALongOneIsBusy) {
  TaskPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.submit([released] { released.wait(); });
  std::promise<int> short_result;
  pool.submit([&] { short_result.set_value(42); });
  auto f = short_result.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
  release.set_value();
  pool.wait_idle();
}

TEST(TaskPool, ReusesIdleThreadsAndSurvivesThrowingTasks) {
  TaskPool pool;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    pool.submit([&] {
      ++ran;
      throw std::runtime_error("boom");
    });
    pool.wait_idle();
  }
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(TaskPool, DestructorRunsQueuedTasks) {
  std::atomic<int> ran{0};
  {
    TaskPool pool;
    for (int i = 0; i < 5; ++i) pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 5);
}

TEST(TaskPool, TaskWhoseThreadCannotStartIsNotRunLater) {
  // submit() reports a thread that cannot be started by throwing, and the caller answers the
  // call with that error; the task must then not stay queued and run (answer) a second time
  // once a later task gets a thread. Threads are refused through the process limit, which
  // root ignores: the check runs in a child that gives up root first.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(77);
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(77);
    std::atomic<int> runs{0};
    bool refused = false;
    {
      TaskPool pool;
      const rlimit none{0, limit.rlim_max};
      ::setrlimit(RLIMIT_NPROC, &none);
      try {
        pool.submit([&] { ++runs; });
      } catch (const std::system_error&) {
        refused = true;
      }
      ::setrlimit(RLIMIT_NPROC, &limit);
      if (!refused) ::_exit(77);
      pool.submit([&] { ++runs; });
      pool.wait_idle();
    }
    ::_exit(runs.load());
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the process limit cannot refuse a thread here";
  EXPECT_EQ(WEXITSTATUS(status), 1) << "tasks run";
}

}  // namespace
}  // namespace veldari::main
