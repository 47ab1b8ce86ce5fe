#pragma once
// How many threads OpenCV's parallel loops may use on the calling thread.
//
// OpenCV 4.6 as Debian builds it runs its loops on oneTBB, in one process-wide arena sized by
// cv::setNumThreads. To let several detectors run side by side, each with a bounded number of
// threads, the first ThreadBudget installs a parallel backend of our own: a loop started on a
// thread that holds a budget runs in that budget's arena; a loop on any other thread runs as
// before, in the default arena. OpenCV itself still runs a loop serially when another loop
// of the process is running (its guard against nested loops is process-wide), so only one
// budget at a time gets more than its own thread; see docs/benchmarks.md.

#include <memory>

namespace veldari::opencv_yolov5 {

class ThreadBudget {
 public:
  // A budget of `threads` threads (at least 1; 1 runs every loop on the calling thread).
  explicit ThreadBudget(int threads);
  ~ThreadBudget();
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  int threads() const { return threads_; }

  // Runs `fn` on the calling thread with OpenCV's loops bounded by this budget.
  template <class Fn>
  decltype(auto) run(Fn&& fn) {
    Scope scope(*this);
    return fn();
  }

 private:
  class Scope {
   public:
    explicit Scope(ThreadBudget& budget);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const ThreadBudget* previous_;
  };

  struct Arena;
  int threads_;
  std::unique_ptr<Arena> arena_;

  friend class BudgetBackend;
};

}  // namespace veldari::opencv_yolov5
