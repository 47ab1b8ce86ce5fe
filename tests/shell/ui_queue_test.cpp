/*
 * Posts tasks to a UiQueue bound to a private GMainContext and checks on which thread they run, in
 * what order, and what becomes of those left over. Tasks run when the test's own thread iterates
 * the context, so it plays the part of the UI thread. The queue lives in an inner scope, so that
 * it is gone before the test gives up its reference to the context.
 */
#include "shell/ui_queue.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veldari::shell {
namespace {

// Runs `context` until `done` or a deadline, so that a lost task fails instead of hanging.
void run_until(GMainContext* context, const bool& done) {
  // The clock counts microseconds, so this is ten seconds ahead. FALSE makes an iteration return
  // at once when nothing is ready, which lets the loop look at the deadline again.
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done && g_get_monotonic_time() < deadline) g_main_context_iteration(context, FALSE);
}

TEST(UiQueue, RunsTasksFromSeveralThreadsInPostOrderOnTheContextThread) {
  GMainContext* context = g_main_context_new();
  {
    UiQueue queue(context);
    constexpr int PER_THREAD = 2000;
    std::vector<std::vector<int>> seen(3);
    const auto ui_thread = std::this_thread::get_id();
    bool on_other_thread = false;
    int finished = 0;
    bool done = false;
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < PER_THREAD; ++i) {
          queue.post([&, t, i] {
            if (std::this_thread::get_id() != ui_thread) on_other_thread = true;
            seen[t].push_back(i);
          });
        }
        // Counts workers, not tasks: the third such task sets `done`. Plain variables are enough,
        // as tasks run on the context's thread.
        queue.post([&] { done = ++finished == 3; });
      });
    }
    // Drain while the workers are still posting, as the UI thread does.
    run_until(context, done);
    // Joined before the ASSERT, which returns on failure: destroying a joinable thread would end
    // the process.
    for (auto& w : workers) w.join();
    ASSERT_TRUE(done);
    EXPECT_FALSE(on_other_thread);
    for (int t = 0; t < 3; ++t) {
      ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(PER_THREAD));
      for (int i = 0; i < PER_THREAD; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
  }
  g_main_context_unref(context);
}

TEST(UiQueue, TasksPostedByATaskRunAfterTheCurrentBatch) {
  GMainContext* context = g_main_context_new();
  {
    UiQueue queue(context);
    std::vector<int> order;
    bool done = false;
    queue.post([&] {
      order.push_back(1);
      queue.post([&] {
        order.push_back(3);
        done = true;
      });
    });
    queue.post([&] { order.push_back(2); });
    run_until(context, done);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }
  g_main_context_unref(context);
}

TEST(UiQueue, DestroyingTheQueueDropsTasksNotYetRun) {
  GMainContext* context = g_main_context_new();
  bool ran = false;
  {
    UiQueue queue(context);
    queue.post([&] { ran = true; });
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_FALSE(ran);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace veldari::shell
