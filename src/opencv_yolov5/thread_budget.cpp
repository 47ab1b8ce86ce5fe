#include "opencv_yolov5/thread_budget.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <opencv2/core/parallel/parallel_backend.hpp>

namespace veldari::opencv_yolov5 {

struct ThreadBudget::Arena {
  explicit Arena(int threads) : arena(std::make_unique<tbb::task_arena>(threads)) {}
  std::unique_ptr<tbb::task_arena> arena;  // used by the budget's own thread only
};

namespace {
thread_local const ThreadBudget* current_budget = nullptr;

// An arena whose loop failed is never used again: when its start failed (no memory for its
// threads' stacks) oneTBB leaves it half made, and the next loop in it spins for ever waiting
// for the start to finish. The failure goes on to the caller (the run ends with it); `forget`
// lets the next loop have a new arena.
template <class Loop, class Forget>
void execute_or_forget(tbb::task_arena& arena, Loop& loop, Forget forget) {
  try {
    arena.execute(loop);
  } catch (...) {
    forget();
    throw;
  }
}
}  // namespace

// OpenCV's loop interface, dispatching on the calling thread's budget.
class BudgetBackend : public cv::parallel::ParallelForAPI {
 public:
  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    const ThreadBudget* budget = current_budget;
    if (tasks <= 1 || (budget != nullptr && budget->threads_ <= 1)) {
      body(0, tasks, data);
      return;
    }
    auto loop = [&] {
      tbb::parallel_for(tbb::blocked_range<int>(0, tasks),
                        [&](const tbb::blocked_range<int>& r) { body(r.begin(), r.end(), data); });
    };
    if (budget != nullptr) {
      auto& arena = budget->arena_->arena;
      execute_or_forget(*arena, loop,
                        [&] { arena = std::make_unique<tbb::task_arena>(budget->threads_); });
    } else {
      const auto arena = default_arena();
      execute_or_forget(*arena, loop, [&] {
        std::lock_guard lock(mutex_);
        if (default_arena_ == arena) default_arena_.reset();  // made anew by the next loop
      });
    }
  }

  int getThreadNum() const override {
    const int index = tbb::this_task_arena::current_thread_index();
    return index == tbb::task_arena::not_initialized ? 0 : index;
  }

  int getNumThreads() const override {
    if (const ThreadBudget* budget = current_budget) return budget->threads_;
    return default_threads_;
  }

  int setNumThreads(int threads) override {
    // cv::setNumThreads still sizes the loops of threads without a budget.
    std::lock_guard lock(mutex_);
    const int previous = default_threads_;
    default_threads_ = threads > 0 ? threads : tbb::info::default_concurrency();
    default_arena_ = std::make_shared<tbb::task_arena>(default_threads_);
    return previous;
  }

  const char* getName() const override { return "veldari-budget"; }

 private:
  // Shared, so that a loop still running in it survives a cv::setNumThreads from elsewhere.
  std::shared_ptr<tbb::task_arena> default_arena() {
    std::lock_guard lock(mutex_);
    if (!default_arena_) default_arena_ = std::make_shared<tbb::task_arena>(default_threads_);
    return default_arena_;
  }

  std::mutex mutex_;
  int default_threads_ = tbb::info::default_concurrency();
  std::shared_ptr<tbb::task_arena> default_arena_;
};

namespace {
void install_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    cv::parallel::setParallelForBackend(std::make_shared<BudgetBackend>(),
                                        /*propagateNumThreads=*/false);
  });
}
}  // namespace

ThreadBudget::ThreadBudget(int threads)
    : threads_(std::max(1, threads)), arena_(std::make_unique<Arena>(threads_)) {
  install_backend();
}

ThreadBudget::~ThreadBudget() = default;

ThreadBudget::Scope::Scope(ThreadBudget& budget) : previous_(current_budget) {
  current_budget = &budget;
}

ThreadBudget::Scope::~Scope() { current_budget = previous_; }

}  // namespace veldari::opencv_yolov5
