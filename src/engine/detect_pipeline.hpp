#pragma once
// Several detectors working on different images at once, with reading and decoding ahead of
// them.
//
// Reader threads read each handed image, decode it and make its blob; W worker threads, each
// with a detector of its own (a network in this process or in a worker process), run the
// forward pass, row decoding and suppression. The detectors take the blobs in the order the
// images were handed, whichever reader made them. The pipeline starts with one reader and adds
// one, up to Settings::readers, whenever a detector that has finished an image finds no blob
// ready while every reader is busy and images wait to be read: small images on a fast network
// need several, large photos on the real one need one. At most W + R + 1 images are in flight
// (handed and not yet finished, R the readers started), so at most that many blobs exist; they
// are kept and reused. Images finish in any order: the caller puts them back in order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "detect_worker/blob_ring.hpp"
#include "opencv_yolov5/blob_detector.hpp"
#include "opencv_yolov5/detections.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "util/error.hpp"

namespace veldari::engine {

class DetectPipeline {
 public:
  struct Settings {
    int workers = 1;  // detectors: the first one given, the others made by their workers
    int readers = 1;  // the most reader threads (at least 1)
    // Where the blobs are made: its slots serve the images in flight, one each (it has
    // most_in_flight(settings) of them), so that worker processes read them where they are.
    // Without it, or beyond its slots, blobs are this process's memory.
    std::shared_ptr<detect_worker::BlobRing> ring;
    opencv_yolov5::Scoring scoring = opencv_yolov5::Scoring::objectness;  // of the blobs
  };

  struct Finished {
    std::size_t index = 0;
    std::string path;
    cv::Size image_size;  // as decoded; 0 x 0 when the file could not be decoded
    util::Result<opencv_yolov5::YoloImageDetections> result;
    std::optional<std::string> note;  // what the read had to say (opencv_yolov5::read_image)
  };

  using Detector = std::unique_ptr<opencv_yolov5::BlobDetector>;
  // Makes one more detector for a worker (called on that worker's thread, which keeps it until
  // the pipeline ends). A stop is requested through the token when the pipeline ends: a
  // detector still starting then, and any later exchange of it, should end at once.
  using Loader = std::function<util::Result<Detector>(std::stop_token)>;

  // Starts the reader and `settings.workers` workers: the first uses `first`, every other one
  // makes its own detector with `load` before it takes an image. Blobs are made for
  // `input_size`. A worker whose detector cannot be made does not start, and one whose detector
  // is lost (its process ended) stops, its image going to another worker; the others carry on
  // (lost_workers tells why).
  DetectPipeline(Detector first, cv::Size input_size, Loader load, const Settings& settings);
  // Drops the images no worker has started, asks the detectors still starting and the worker
  // processes to stop (the Loader's token), and waits for the passes of this process's own
  // networks in hand (the run itself takes every image back before it ends; this is for
  // leaving early).
  ~DetectPipeline();
  DetectPipeline(const DetectPipeline&) = delete;
  DetectPipeline& operator=(const DetectPipeline&) = delete;

  // Images handed and not yet taken back with next().
  std::size_t in_flight() const;
  // Whether another image may be handed now (fewer than W + R + 1 in flight, W counting the
  // workers that run or are still loading, R the readers started).
  bool has_room() const;
  // The most images ever in flight at once: W + Settings::readers + 1.
  std::size_t most_in_flight() const;
  static std::size_t most_in_flight(const Settings& settings);
  // Reader threads started so far.
  int readers() const;
  // Hands over the image at listing position `index`. Requires has_room().
  void hand(std::size_t index, std::string path);
  // The next finished image in finishing order; waits for one. Nothing when no image is in
  // flight (any more: an image dropped while being read leaves without finishing).
  std::optional<Finished> next();
  // Why workers did not start or stopped early, once each, in the order it happened; taken out
  // by the call.
  std::vector<util::Error> lost_workers();

 private:
  struct Slot;  // an image on its way: path, decoded size, blob, failure
  void read_loop();
  void work_loop(Detector detector);
  // Whether a slot may go to a detector now: one handed back by a lost worker, or the next in
  // handing order (mutex_ held).
  bool slot_ready() const;
  std::unique_ptr<Slot> take_slot();
  // One more reader when the detectors wait for blobs the readers cannot make fast enough
  // (mutex_ held).
  void add_reader_if_behind();
  // With no worker left, the images waiting for one finish with the reason (mutex_ held).
  void fail_unstarted();
  void finish_failed(std::unique_ptr<Slot> slot);

  Settings settings_;
  cv::Size input_size_;
  Loader load_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  struct ToRead {
    std::size_t order;  // in handing order, from 0
    std::size_t index;
    std::string path;
  };
  std::deque<ToRead> to_read_;
  std::map<std::size_t, std::unique_ptr<Slot>> made_;  // blobs made, by handing order
  std::deque<std::unique_ptr<Slot>> again_;            // handed back by a lost worker
  std::vector<std::unique_ptr<Slot>> free_slots_;
  std::deque<Finished> finished_;
  std::vector<util::Error> lost_;
  std::optional<util::Error> no_workers_;  // why no worker is left, once none is
  std::size_t in_flight_ = 0;
  std::size_t slots_ = 0;
  std::size_t handed_ = 0;      // images handed so far
  std::size_t next_order_ = 0;  // the handing order of the next blob a detector takes
  int readers_ = 0;             // reader threads started
  int busy_readers_ = 0;        // readers with an image in hand
  int live_workers_ = 0;
  int starting_workers_ = 0;
  bool stopping_ = false;  // the threads end; images not started are dropped
  std::stop_source stop_;  // requested as the pipeline ends

  // Guarded by mutex_ while threads are added (a worker adds readers); the destructor joins
  // them once stopping_ is set, after which none is added.
  std::vector<std::thread> threads_;
};

}  // namespace veldari::engine
