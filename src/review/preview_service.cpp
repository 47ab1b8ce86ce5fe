/*
 * Answers preview requests on a fixed set of threads that share one stack of jobs. submit pushes a
 * job; a worker pops the newest, runs answer and hands the result to the job's callback through
 * deliver. answer resolves the index to a file and stamp, tries the cache, and reads and shrinks
 * the file only on a miss. The mutex covers just waiting_ and stopping_, so callbacks and image
 * work run outside it. The state is held by reference and must outlive the service.
 */
#include "review/preview_service.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "review/preview.hpp"
#include "util/file_stamp.hpp"

namespace veldari::review {

namespace {

// What the worker needs of one record, copied out under the state's lock.
struct Source {
  std::string file;
  util::FileStamp stamp;
};

// Stamps match results by position, so lists of different lengths give none, as do an index past
// the end, a failed record and a missing stamp.
std::optional<Source> source_of(const main::AppState& state, std::size_t index) {
  return state.read([index](const main::App& app) -> std::optional<Source> {
    if (index >= app.results.size() || app.stamps.size() != app.results.size()) {
      return std::nullopt;
    }
    const auto& record = app.results[index];
    const auto& stamp = app.stamps[index];
    if (record.error || !stamp) return std::nullopt;
    return Source{record.file, *stamp};
  });
}

// The path goes last, so colons in it cannot blur the numeric fields: side 256 gives
// "256:device:inode:size:mtime:path".
std::string cache_key(const Source& source, std::uint32_t side) {
  const auto& s = source.stamp;
  return std::to_string(side) + ':' + std::to_string(s.device) + ':' + std::to_string(s.inode) +
         ':' + std::to_string(s.size) + ':' + std::to_string(s.mtime_ns) + ':' + source.file;
}

void deliver(const PreviewService::Done& done, PreviewAnswer answer) {
  try {
    done(std::move(answer));
  } catch (...) {
    // A front end that cannot take the answer has nowhere left to report it.
  }
}

}  // namespace

PreviewService::PreviewService(const main::AppState& state, PreviewServiceOptions options)
    : state_(state), options_(options), cache_(options.cache_bytes) {
  // Zero threads would leave queued requests unanswered until destruction, so at least one is
  // started.
  const std::size_t count = std::max<std::size_t>(options_.threads, 1);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { worker(); });
}

PreviewService::~PreviewService() {
  std::vector<Job> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(waiting_);
  }
  ready_.notify_all();
  // Jobs already taken by a worker are not in this list; they finish and answer before join
  // returns.
  for (auto& job : left) deliver(job.done, PreviewAnswer{503, nullptr});
  for (auto& thread : threads_) thread.join();
}

void PreviewService::submit(const PreviewRequest& request, Done done) {
  std::optional<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      dropped = Job{request, std::move(done)};
    } else {
      waiting_.push_back(Job{request, std::move(done)});
      // With a limit of 256, the 257th waiting job pushes out the oldest; with 0, the new job
      // itself is dropped.
      if (waiting_.size() > options_.max_waiting) {
        dropped = std::move(waiting_.front());
        waiting_.erase(waiting_.begin());
      }
    }
  }
  if (dropped) {
    // Called after the lock is released, so the callback may call submit again without deadlock.
    deliver(dropped->done, PreviewAnswer{503, nullptr});
  } else {
    ready_.notify_one();
  }
}

void PreviewService::worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      job = std::move(waiting_.back());
      waiting_.pop_back();
    }
    PreviewAnswer answered;
    try {
      answered = answer(job.request);
    } catch (const std::exception&) {
      // An exception leaving the thread function would end the process.
      answered = PreviewAnswer{500, nullptr};
    }
    deliver(job.done, std::move(answered));
  }
}

PreviewAnswer PreviewService::answer(const PreviewRequest& request) {
  const auto source = source_of(state_, request.index);
  if (!source) return {404, nullptr};
  const std::string key = cache_key(*source, request.long_side);
  if (auto cached = cache_.find(key)) {
    // Still the file the run saw? A stat is enough: the key holds the stamp it was made from.
    if (util::file_stamp(source->file) != source->stamp) return {404, nullptr};
    return {200, std::move(cached)};
  }
  auto file = util::read_stamped(source->file);
  // The stamp that came with these bytes must match, or another file's preview would be cached
  // under this key.
  if (!file || file->stamp != source->stamp) return {404, nullptr};
  auto preview = make_preview(file->bytes, request.long_side);
  if (!preview) return {500, nullptr};
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(preview->jpeg));
  cache_.insert(key, bytes);
  return {200, std::move(bytes)};
}

}  // namespace veldari::review
