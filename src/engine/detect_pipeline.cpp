/*
 * Carries images from reader threads, which turn files into blobs, to worker threads, which run a
 * detector on them, and gives the results back through next(). An image goes from to_read_ into a
 * Slot, waits in made_ for a worker and ends in finished_, after which its slot serves another
 * image. One mutex guards the queues and counters; it is released while an image is read, a
 * detector loads or a detection runs. The waits share the condition variable changed_, so changes
 * are announced with notify_all.
 */
#include "engine/detect_pipeline.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "opencv_yolov5/cv_error.hpp"
#include "opencv_yolov5/input.hpp"
#include "opencv_yolov5/thread_budget.hpp"

namespace veldari::engine {

namespace y = opencv_yolov5;

struct DetectPipeline::Slot {
  std::size_t order = 0;  // in handing order
  std::size_t index = 0;
  std::string path;
  cv::Size image_size;
  cv::Mat blob;  // kept with the slot: its memory serves image after image
  std::optional<util::Error> failure;
  std::optional<std::string> note;
};

DetectPipeline::DetectPipeline(Detector first, cv::Size input_size, Loader load,
                               const Settings& settings)
    : settings_(settings), input_size_(input_size), load_(std::move(load)) {
  settings_.workers = std::max(1, settings_.workers);
  settings_.readers = std::max(1, settings_.readers);
  starting_workers_ = settings_.workers;
  readers_ = 1;
  // Room for the most threads there can be, so add_reader_if_behind, which runs on a worker
  // thread, never makes the vector reallocate.
  threads_.reserve(static_cast<std::size_t>(settings_.workers + settings_.readers));
  try {
    threads_.emplace_back([this] { read_loop(); });
    threads_.emplace_back([this, m = std::move(first)]() mutable { work_loop(std::move(m)); });
    for (int w = 1; w < settings_.workers; ++w) {
      threads_.emplace_back([this] { work_loop(nullptr); });
    }
  } catch (...) {
    // No thread for a worker: the ones started carry the run. Without the reader or a first
    // worker there is no run.
    std::unique_lock lock(mutex_);
    // Workers whose thread was not made never start; those made count themselves in.
    const int made = std::max(0, static_cast<int>(threads_.size()) - 1);
    // With 4 workers and a throw at the third, threads_ holds the reader and 2 workers, so made is
    // 2 and 2 are taken off.
    starting_workers_ -= settings_.workers - made;
    if (threads_.size() < 2) {
      stopping_ = true;
      // The reader needs the mutex to see stopping_ and return, so joining with it held would
      // hang.
      lock.unlock();
      changed_.notify_all();
      for (auto& t : threads_) t.join();
      throw;
    }
  }
}

DetectPipeline::~DetectPipeline() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.request_stop();
  changed_.notify_all();
  // Once stopping_ is set add_reader_if_behind adds nothing, so threads_ no longer changes and can
  // be walked without the mutex.
  for (auto& t : threads_) t.join();
}

std::size_t DetectPipeline::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool DetectPipeline::has_room() const {
  std::lock_guard lock(mutex_);
  // Workers still loading count too, so images are read ahead for them. With 2 live, 1 starting
  // and 1 reader the bound is 5: there is room while 4 are in flight, none at 5.
  const auto workers = static_cast<std::size_t>(std::max(1, live_workers_ + starting_workers_));
  return in_flight_ < workers + static_cast<std::size_t>(readers_) + 1;
}

int DetectPipeline::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

std::size_t DetectPipeline::most_in_flight() const { return most_in_flight(settings_); }

std::size_t DetectPipeline::most_in_flight(const Settings& settings) {
  return static_cast<std::size_t>(std::max(1, settings.workers) + std::max(1, settings.readers)) +
         1;
}

void DetectPipeline::hand(std::size_t index, std::string path) {
  {
    std::lock_guard lock(mutex_);
    to_read_.push_back(ToRead{handed_++, index, std::move(path)});
    ++in_flight_;
  }
  changed_.notify_all();
}

std::optional<DetectPipeline::Finished> DetectPipeline::next() {
  std::unique_lock lock(mutex_);
  // in_flight_ also counts results not yet collected, so it reaches 0 only when nothing is left to
  // wait for. Results come in order of completion; index tells which image each belongs to.
  changed_.wait(lock, [this] { return !finished_.empty() || in_flight_ == 0; });
  if (finished_.empty()) return std::nullopt;
  Finished done = std::move(finished_.front());
  finished_.pop_front();
  --in_flight_;
  return done;
}

std::vector<util::Error> DetectPipeline::lost_workers() {
  std::lock_guard lock(mutex_);
  return std::exchange(lost_, {});
}

void DetectPipeline::read_loop() {
  // The reader's own OpenCV loops (the resize) stay on its thread: the workers have the cores.
  y::ThreadBudget budget(1);
  y::BlobMaker maker;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !to_read_.empty(); });
    if (stopping_) return;
    ToRead next = std::move(to_read_.front());
    to_read_.pop_front();
    ++busy_readers_;
    std::unique_ptr<Slot> slot;
    if (!free_slots_.empty()) {
      slot = std::move(free_slots_.back());
      free_slots_.pop_back();
    } else {
      slot = std::make_unique<Slot>();
      // The first slots made take the ring's blobs by number; later ones start with an empty blob
      // of their own. slots_ only grows, under the mutex, so no two slots get the same ring blob.
      if (settings_.ring && slots_ < settings_.ring->shape().slots) {
        slot->blob = settings_.ring->blob(static_cast<std::uint32_t>(slots_));
      }
      ++slots_;
    }
    lock.unlock();

    slot->order = next.order;
    slot->index = next.index;
    slot->path = std::move(next.path);
    // A reused slot still holds its last image's outcome, which would otherwise be reported for
    // this one.
    slot->failure.reset();
    slot->note.reset();
    slot->image_size = cv::Size();
    try {
      budget.run([&] {
        auto image = y::read_image(slot->path, &slot->note);
        if (!image) {
          slot->failure = std::move(image.error());
          return;
        }
        slot->image_size = image->size();
        maker.make(*image, input_size_, slot->blob, settings_.scoring);
      });
    } catch (const cv::Exception& e) {
      slot->failure = y::cv_error(e);
    } catch (const std::exception& e) {
      slot->failure = y::other_error(e);
    }

    lock.lock();
    --busy_readers_;
    if (stopping_) {
      free_slots_.push_back(std::move(slot));
      --in_flight_;
    } else {
      // A failed read is queued as well: workers take the orders without gaps, so a missing one
      // would hold up all later images.
      made_.emplace(slot->order, std::move(slot));
      if (no_workers_) fail_unstarted();
    }
    lock.unlock();
    changed_.notify_all();
    lock.lock();
  }
}

bool DetectPipeline::slot_ready() const {
  // If image 1 is made before image 0, next_order_ is still 0 and the workers wait although made_
  // is not empty.
  return !again_.empty() || (!made_.empty() && made_.begin()->first == next_order_);
}

std::unique_ptr<DetectPipeline::Slot> DetectPipeline::take_slot() {
  std::unique_ptr<Slot> slot;
  // Needs the mutex held and slot_ready() true. Images in again_ were counted in next_order_ when
  // first taken, so they do not advance it.
  if (!again_.empty()) {
    slot = std::move(again_.front());
    again_.pop_front();
  } else {
    auto first = made_.begin();
    slot = std::move(first->second);
    made_.erase(first);
    ++next_order_;
  }
  return slot;
}

void DetectPipeline::add_reader_if_behind() {
  if (stopping_ || slot_ready() || to_read_.empty() || busy_readers_ < readers_ ||
      readers_ >= settings_.readers) {
    return;
  }
  try {
    threads_.emplace_back([this] { read_loop(); });
    ++readers_;
  } catch (...) {
    // No thread to be had: the readers there are carry on.
    settings_.readers = readers_;
  }
}

void DetectPipeline::finish_failed(std::unique_ptr<Slot> slot) {
  Finished done;
  done.index = slot->index;
  done.path = slot->path;
  done.image_size = slot->image_size;
  done.note = slot->note;
  done.result = std::unexpected(slot->failure ? *slot->failure : *no_workers_);
  finished_.push_back(std::move(done));
  free_slots_.push_back(std::move(slot));
}

void DetectPipeline::fail_unstarted() {
  while (!again_.empty()) {
    finish_failed(std::move(again_.front()));
    again_.pop_front();
  }
  for (auto& [order, slot] : made_) finish_failed(std::move(slot));
  made_.clear();
}

void DetectPipeline::work_loop(Detector detector) {
  if (!detector) {
    util::Result<Detector> loaded = util::fail("no loader");
    try {
      if (load_) loaded = load_(stop_.get_token());
    } catch (const std::exception& e) {
      loaded = std::unexpected(y::other_error(e));
    }
    // The move from starting_workers_ to live_workers_ happens under one lock, so a worker lost
    // meanwhile never sees a sum of 0 while this one is coming up.
    std::lock_guard lock(mutex_);
    --starting_workers_;
    if (!loaded) {
      lost_.push_back(loaded.error());
      if (live_workers_ + starting_workers_ == 0) {
        no_workers_ = std::move(loaded.error());
        fail_unstarted();
      }
      changed_.notify_all();
      return;
    }
    ++live_workers_;
    detector = std::move(*loaded);
  } else {
    std::lock_guard lock(mutex_);
    --starting_workers_;
    ++live_workers_;
  }

  std::unique_lock lock(mutex_);
  bool finished_one = false;
  for (;;) {
    // A detector that has finished an image and finds no blob is waiting for the readers (the
    // first wait is the run's start, when every reader is busy anyway).
    if (finished_one) add_reader_if_behind();
    changed_.wait(lock, [this] { return stopping_ || slot_ready(); });
    if (stopping_) break;
    std::unique_ptr<Slot> slot = take_slot();
    lock.unlock();

    Finished done;
    done.index = slot->index;
    done.path = slot->path;
    done.image_size = slot->image_size;
    done.note = slot->note;
    if (slot->failure) {
      done.result = std::unexpected(*slot->failure);
    } else {
      done.result = detector->detect(slot->blob, slot->path, slot->image_size);
    }

    lock.lock();
    // Asked after each image. When the detector is lost, the result in done is dropped, since the
    // image goes to another worker or fails with the loss.
    if (auto lost = detector->lost()) {
      lost_.push_back(*lost);
      --live_workers_;
      if (live_workers_ + starting_workers_ > 0) {
        // Not the image's failure: the next free worker takes it again.
        again_.push_front(std::move(slot));
      } else {
        no_workers_ = std::move(*lost);
        // Put back so that fail_unstarted finishes this image too, ahead of those in made_.
        again_.push_front(std::move(slot));
        fail_unstarted();
      }
      lock.unlock();
      changed_.notify_all();
      return;
    }
    finished_.push_back(std::move(done));
    free_slots_.push_back(std::move(slot));
    finished_one = true;
    lock.unlock();
    changed_.notify_all();
    lock.lock();
  }
  --live_workers_;
}

}  // namespace veldari::engine
