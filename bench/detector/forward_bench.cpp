// Bare forward passes in the arrangement the processing run uses: W networks loaded from one
// file, each on a thread of its own with its OpenCV loops bounded to T threads, all working on
// the same blob until N passes are done. It is the ceiling for `veldari-detect --workers W
// --threads T`. Also writes photo-like test JPEGs and profiles a pass layer by layer.
//
//   forward_bench --model FILE [--workers W] [--threads T] [--count N] [--image FILE]
//   forward_bench --model FILE --profile [--threads T] [--image FILE] [--dump FILE]
//   forward_bench --make-images DIR --count N [--size WxH]

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/input.hpp"
#include "opencv_yolov5/thread_budget.hpp"

namespace fs = std::filesystem;
namespace y = veldari::opencv_yolov5;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one of three jobs chosen by the options: writing synthetic JPEGs, profiling one network, or
// measuring throughput. The last two share one blob made from a given or synthetic picture. For
// throughput, one set of threads loads and warms up a network each and is joined; a second set
// then draws passes from a shared atomic counter until it runs out. No two threads use the same
// network, while the blob is shared and only passed as const. Errors end the whole process with
// status 2, whichever thread meets them.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(
      stderr,
      "%s\nusage: forward_bench --model FILE [--workers W] [--threads T] [--count N] "
      "[--image FILE] [--profile [--dump FILE]]\n       forward_bench --make-images DIR --count N "
      "[--size WxH]\n",
      why.c_str());
  std::exit(2);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Adds user and system time over all threads of the process, so the difference between two calls
// divided by the wall time tells how many processors were busy on average.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Camera-trap-like pictures: smooth background, shapes, texture and noise, quality 90.
cv::Mat photo(cv::Size size, int seed) {
  // Each seed gives its own set of ellipses: seed 0 starts the generator at 1, seed 1 at 7920. The
  // background and the noise come from OpenCV's default generator, so they also depend on what was
  // drawn earlier on the thread.
  cv::RNG rng(static_cast<std::uint64_t>(seed) * 7919 + 1);
  // The background is made at an eighth of the size and enlarged, which makes the blur much
  // cheaper: a 4000x3000 picture blurs only 500x375 pixels, and sigma 6 there spreads like about
  // 48 at full size.
  cv::Mat small(size.height / 8, size.width / 8, CV_8UC3);
  cv::randu(small, cv::Scalar::all(40), cv::Scalar::all(170));
  cv::GaussianBlur(small, small, cv::Size(0, 0), 6);
  cv::Mat image;
  cv::resize(small, image, size, 0, 0, cv::INTER_CUBIC);
  for (int k = 0; k < 14; ++k) {
    const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
    // The axes scale with the picture: at 4000x3000 the horizontal one lies from 80 up to 500 and
    // the vertical one from 60 up to 375, upper ends excluded.
    const cv::Size axes(rng.uniform(size.width / 50, size.width / 8),
                        rng.uniform(size.height / 50, size.height / 8));
    cv::ellipse(image, centre, axes, rng.uniform(0, 180), 0, 360,
                cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                cv::FILLED, cv::LINE_AA);
  }
  cv::Mat noise(image.size(), CV_8UC3);
  // Negative draws saturate to 0 in the unsigned matrix, so the noise brightens pixels and does
  // not darken them.
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(10));
  image += noise;
  return image;
}

// The result is the exit status for main. The index serves as both file number and seed, so a
// second run into the same folder overwrites files from photo_0000.jpg on.
int make_images(const fs::path& dir, int count, cv::Size size) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photo_%04d.jpg", i);
    if (!cv::imwrite((dir / name).string(), photo(size, i), {cv::IMWRITE_JPEG_QUALITY, 90})) {
      usage("cannot write " + (dir / name).string());
    }
  }
  std::printf("%d images of %dx%d in %s\n", count, size.width, size.height, dir.c_str());
  return 0;
}

y::YoloModel load(const std::string& path) {
  auto model = veldari::megadetector::load_model(path);
  if (!model) usage("cannot load the model: " + model.error().message);
  return std::move(*model);
}

// The caller owns outputs and can pass the same vector again for the next pass. The call changes
// the network's state, so two threads must not share a model here.
void forward(y::YoloModel& model, const cv::Mat& blob, std::vector<cv::Mat>& outputs) {
  model.net.setInput(blob, "", 1.0, cv::Scalar());
  model.net.forward(outputs, model.net.getUnconnectedOutLayersNames());
}

// Two identical passes are run and the second is timed, which keeps buffer allocation out of the
// figures. The layer times are read from the network afterwards, so no other pass may come between
// the timed one and getPerfProfile.
int profile(const std::string& model_path, int threads, const cv::Mat& blob,
            const std::string& dump) {
  y::YoloModel model = load(model_path);
  y::ThreadBudget budget(threads);
  std::vector<cv::Mat> outputs;
  budget.run([&] { forward(model, blob, outputs); });  // warm-up
  const auto t = Clock::now();
  budget.run([&] { forward(model, blob, outputs); });
  const double wall = seconds_since(t);
  if (!dump.empty()) {
    // The first output tensor's floats, for comparing two graphs of one network.
    const cv::Mat out = outputs.front();
    // The file holds raw elements without a header, so the reader must know shape and type. fwrite
    // counts elements, not bytes, and is therefore compared with total().
    std::FILE* f = std::fopen(dump.c_str(), "wb");
    if (f == nullptr || std::fwrite(out.data, out.elemSize(), out.total(), f) != out.total()) {
      usage("cannot write " + dump);
    }
    std::fclose(f);
  }
  std::vector<double> per_layer;
  // OpenCV reports ticks; dividing by the tick frequency gives seconds, and the factor 1000 gives
  // milliseconds.
  const double total_ms =
      static_cast<double>(model.net.getPerfProfile(per_layer)) * 1000.0 / cv::getTickFrequency();
  const auto ids = model.net.getLayerNames();
  std::map<std::string, std::pair<double, int>> by_type;
  for (std::size_t i = 0; i < ids.size() && i < per_layer.size(); ++i) {
    // Layer id 0 is the network's input, which getLayerNames leaves out, so entry i of the names
    // and times belongs to id i + 1.
    const auto layer = model.net.getLayer(static_cast<int>(i) + 1);
    // The first layer of a type creates an entry of 0 ms and 0 layers, and the references add to
    // it in place.
    auto& [ms, n] = by_type[layer->type];
    ms += per_layer[i] * 1000.0 / cv::getTickFrequency();
    ++n;
  }
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [type, v] : by_type) order.emplace_back(v.first, type);
  // Time stands first in each pair, so sorting through reverse iterators puts the most expensive
  // type on top. The map itself is ordered by name.
  std::sort(order.rbegin(), order.rend());
  std::printf("one pass on %d threads: %.0f ms wall, %.0f ms in layers; %zu layers\n", threads,
              wall * 1000.0, total_ms, ids.size());
  std::printf("%-22s %6s %10s %7s\n", "layer type", "count", "ms", "share");
  for (const auto& [ms, type] : order) {
    std::printf("%-22s %6d %10.1f %6.1f%%\n", type.c_str(), by_type[type].second, ms,
                100.0 * ms / total_ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model_path, image_path, make_dir, dump;
  int workers = 1, threads = 1, count = 0;
  cv::Size size(4000, 3000);
  bool want_profile = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The flag takes no value, so it is handled before the check for a following argument and may
    // stand last.
    if (a == "--profile") {
      want_profile = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value after " + a);
    const std::string v = argv[++i];
    if (a == "--model") {
      model_path = v;
    } else if (a == "--workers") {
      workers = std::atoi(v.c_str());
    } else if (a == "--threads") {
      threads = std::atoi(v.c_str());
    } else if (a == "--count") {
      count = std::atoi(v.c_str());
    } else if (a == "--image") {
      image_path = v;
    } else if (a == "--dump") {
      dump = v;
    } else if (a == "--make-images") {
      make_dir = v;
    } else if (a == "--size") {
      // Both numbers must be read: 800x600 gives 2 conversions, while a plain 800 gives 1 and is
      // refused.
      if (std::sscanf(v.c_str(), "%dx%d", &size.width, &size.height) != 2) usage("bad --size");
    } else {
      usage("unknown option " + a);
    }
  }
  // Writing pictures needs no model, so this leaves before --model is demanded. Without --count it
  // writes one picture.
  if (!make_dir.empty()) return make_images(make_dir, std::max(1, count), size);
  if (model_path.empty()) usage("--model is required");
  if (workers < 1 || threads < 1) usage("--workers and --threads must be at least 1");
  // The default gives two passes per worker on average, for example 8 passes for 4 workers.
  if (count < 1) count = 2 * workers;

  // A failed read becomes an empty matrix, which the next check turns into an error.
  const cv::Mat image =
      image_path.empty() ? photo(size, 0) : y::read_image(image_path).value_or(cv::Mat());
  if (image.empty()) usage("cannot read " + image_path);
  cv::Mat blob;
  y::BlobMaker().make(image, cv::Size(1280, 1280), blob);
  if (want_profile) return profile(model_path, threads, blob, dump);

  // Load every network and warm it up (the first pass allocates its buffers), then count.
  std::vector<y::YoloModel> models(static_cast<std::size_t>(workers));
  const auto load_start = Clock::now();
  {
    std::vector<std::thread> loaders;
    for (int w = 0; w < workers; ++w) {
      // The index is captured by value because the loop goes on changing w; the other variables
      // are captured by reference and outlive the threads, which are joined below.
      loaders.emplace_back([&, w] {
        models[static_cast<std::size_t>(w)] = load(model_path);
        y::ThreadBudget budget(threads);
        std::vector<cv::Mat> outputs;
        budget.run([&] { forward(models[static_cast<std::size_t>(w)], blob, outputs); });
      });
    }
    for (auto& t : loaders) t.join();
  }
  std::printf("%d workers x %d threads: loaded and warmed up in %.1f s\n", workers, threads,
              seconds_since(load_start));

  std::atomic<int> next{0};
  std::vector<std::thread> runners;
  // Both clocks start after the loaders are joined, so loading and warm-up are left out of the
  // throughput.
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  for (int w = 0; w < workers; ++w) {
    runners.emplace_back([&, w] {
      y::ThreadBudget budget(threads);
      std::vector<cv::Mat> outputs;
      // fetch_add returns the old value, so exactly count passes run however the workers
      // interleave. With count 5 and 2 workers, tickets 0 to 4 run a pass, and 5 and 6 stop one
      // worker each.
      while (next.fetch_add(1) < count) {
        budget.run([&] { forward(models[static_cast<std::size_t>(w)], blob, outputs); });
      }
    });
  }
  for (auto& t : runners) t.join();
  const double wall = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_start;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // With 80 CPU-seconds spent in 10 s of wall time, 8.0 processors were busy. The peak memory also
  // covers the loading phase.
  std::printf("%d passes in %.1f s: %.4f images/s; %.1f processors busy; peak RSS %.0f MB\n", count,
              wall, count / wall, cpu / wall, static_cast<double>(u.ru_maxrss) / 1024.0);
  return 0;
}
