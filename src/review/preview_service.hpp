#pragma once
// Serves previews of the latest completed run's photos to the review screen: a bounded set of
// worker threads makes them, a byte-bounded cache keeps the finished ones.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/app_state.hpp"
#include "review/preview_cache.hpp"
#include "review/preview_request.hpp"

namespace veldari::review {

struct PreviewAnswer {
  int status = 404;   // 200 (body is a JPEG), 404, 500 (the file could not be turned into one)
                      // or 503 (more requests waiting than the pool keeps)
  PreviewBytes body;  // 200 only
};

struct PreviewServiceOptions {
  std::size_t threads = 3;
  std::size_t cache_bytes = std::size_t{96} << 20;
  // Requests waiting beyond this many: the oldest is answered 503. The newest are made first,
  // since they are what the page shows now.
  std::size_t max_waiting = 256;
};

class PreviewService {
 public:
  using Done = std::function<void(PreviewAnswer)>;

  explicit PreviewService(const main::AppState& state, PreviewServiceOptions options = {});
  // Answers every waiting request 503 and joins the threads.
  ~PreviewService();
  PreviewService(const PreviewService&) = delete;
  PreviewService& operator=(const PreviewService&) = delete;

  // Queues the request; `done` is called once, on a worker thread (or on this one if the
  // request is dropped at once).
  void submit(const PreviewRequest& request, Done done);

  // Makes the answer on the calling thread (tests, benchmarks).
  PreviewAnswer answer(const PreviewRequest& request);

  const PreviewCache& cache() const { return cache_; }

 private:
  struct Job {
    PreviewRequest request;
    Done done;
  };
  void worker();

  const main::AppState& state_;
  PreviewServiceOptions options_;
  PreviewCache cache_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Job> waiting_;  // a stack: the back is taken first
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace veldari::review
