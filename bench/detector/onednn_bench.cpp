// The oneDNN engine beside OpenCV's on one model: how far apart their outputs and detections
// are, bare forward passes of W oneDNN networks x T OpenMP threads, and the implementation of
// every step.
//
//   onednn_bench --model FILE --compare [--threads T] [--image FILE]
//   onednn_bench --model FILE [--workers W] [--threads T] [--count N] [--image FILE]
//   onednn_bench --model FILE --kernels
// --input S: a network of S x S input (1280 by default).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "megadetector/megadetector.hpp"
#include "onednn_yolov5/difference.hpp"
#include "onednn_yolov5/network.hpp"
#include "opencv_yolov5/input.hpp"
#include "opencv_yolov5/output_detections.hpp"
#include "opencv_yolov5/thread_budget.hpp"

namespace y = veldari::opencv_yolov5;
namespace o = veldari::onednn_yolov5;
using Clock = std::chrono::steady_clock;

namespace {

// Turns a picture into one blob and uses it in one of three modes: comparing the two engines,
// listing one network's kernels, or measuring oneDNN throughput. The comparison checks raw outputs
// first and then the detections decoded from them, and its verdict becomes the exit status. The
// throughput mode loads and warms up one network per thread, joins those threads, and lets a
// second set draw passes from an atomic counter. This variable is shared by blob making, network
// loading and decoding, so it must be settled during option parsing and stay unchanged afterwards.
int input_side = 1280;  // --input: the network's input is input_side x input_side
cv::Size input_size() { return cv::Size(input_side, input_side); }

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: onednn_bench --model FILE [--compare | --kernels] [--workers W] "
               "[--threads T] [--count N] [--image FILE]\n",
               why.c_str());
  std::exit(2);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Counts user and system time of all threads in the process, including any the engine starts
// itself, so it is only meaningful as a difference between two calls.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Input size and thread count are fixed when the network is loaded, so forward takes nothing but
// the blob. A refusal ends the process, and callers therefore receive a network they own without
// checking again.
std::unique_ptr<o::Network> load(const std::string& path, int threads) {
  auto net = o::Network::load(path, input_size(), threads);
  if (!net) usage("the oneDNN engine refuses the model: " + net.error().message);
  return std::move(*net);
}

// A blob from the image, or from a smooth synthetic picture.
cv::Mat make_blob(const std::string& image_path) {
  cv::Mat image;
  if (image_path.empty()) {
    // The matrix is 960 rows by 1280 columns, a 4:3 picture.
    image.create(960, 1280, CV_8UC3);
    for (int r = 0; r < image.rows; ++r) {
      for (int c = 0; c < image.cols; ++c) {
        // The pattern depends on the position alone, so each run gets the same input. At r = 100,
        // c = 200 the channels are 500 % 256 = 244, 500 % 256 = 244 and 312 % 256 = 56.
        image.at<cv::Vec3b>(r, c) =
            cv::Vec3b(static_cast<uchar>((r * 3 + c) % 256), static_cast<uchar>((r + 2 * c) % 256),
                      static_cast<uchar>((r * c / 64) % 256));
      }
    }
  } else {
    image = y::read_image(image_path).value_or(cv::Mat());
    if (image.empty()) usage("cannot read " + image_path);
  }
  cv::Mat blob;
  y::BlobMaker().make(image, input_size(), blob);
  return blob;
}

// Returns 0 when outputs and detections agree within 1e-5 and 1 when they do not. Errors that
// prevent a comparison leave through usage with status 2, so a script can tell the two apart.
int compare(const std::string& path, int threads, const cv::Mat& blob) {
  auto model = veldari::megadetector::load_model(path);
  if (!model) usage("OpenCV cannot load the model: " + model.error().message);
  y::ThreadBudget budget(threads);
  std::vector<cv::Mat> outputs;
  // Both engines are timed on their first pass, with loading outside the clock, so the figures
  // include one-time setup done in that pass and are no measure of steady speed.
  auto t = Clock::now();
  budget.run([&] {
    model->net.setInput(blob, "", 1.0, cv::Scalar());
    model->net.forward(outputs, model->net.getUnconnectedOutLayersNames());
  });
  const double opencv_s = seconds_since(t);
  // The clone owns its data, so the reference does not depend on buffers belonging to the OpenCV
  // network.
  const cv::Mat reference = outputs.front().clone();
  auto net = load(path, threads);
  t = Clock::now();
  auto out = net->forward(blob);
  const double onednn_s = seconds_since(t);
  if (!out) usage("oneDNN forward failed: " + out.error().message);
  const auto d = o::difference(*out, reference);
  std::printf("first pass: OpenCV %.2f s, oneDNN %.2f s (%d threads)\n", opencv_s, onednn_s,
              threads);
  // Must come before the values are printed and decoded, since an element index means nothing
  // across two different shapes.
  if (!d.same_shape) {
    std::printf("the outputs differ in shape\n");
    return 1;
  }
  // Nine significant digits are enough to tell any two different floats apart, so a difference in
  // the last bit still shows.
  std::printf(
      "output %s values: largest absolute difference %.3g, largest relative %.3g "
      "(element %lld: %.9g against %.9g)\n",
      std::to_string(reference.total()).c_str(), d.largest_absolute, d.largest_relative,
      static_cast<long long>(d.at), static_cast<double>(out->ptr<float>()[d.at]),
      static_cast<double>(reference.ptr<float>()[d.at]));
  // A nominal 4:3 picture size, 1280x960 for the default input. It need not match the picture
  // used, because both outputs are decoded with the same one.
  const cv::Size image_size(input_side, input_side * 3 / 4);
  // From here on the status can only go from 0 to 1: a scoring that agrees does not cancel an
  // earlier difference.
  int status = d.largest_relative <= 1e-5 ? 0 : 1;
  for (const auto scoring : {y::Scoring::objectness, y::Scoring::yolov5}) {
    auto a =
        y::detections_from_output(reference, "x", image_size, input_size(), 0.1f, 0.45f, scoring);
    auto b = y::detections_from_output(*out, "x", image_size, input_size(), 0.1f, 0.45f, scoring);
    if (!a || !b) usage("decoding failed");
    double worst = 0;
    bool same = a->detections.size() == b->detections.size();
    // Having same in the condition skips the loop when the counts differ, which keeps b's index in
    // range, and ends it at the first class mismatch. Detections are paired by position, so a
    // different order counts as a difference.
    for (std::size_t i = 0; same && i < a->detections.size(); ++i) {
      const auto& p = a->detections[i];
      const auto& q = b->detections[i];
      same = p.class_index == q.class_index;
      // Converting to double before subtracting keeps the difference from being rounded to float.
      // The single maximum covers position, size and confidence together.
      worst = std::max({worst, std::abs(double(p.x) - q.x), std::abs(double(p.y) - q.y),
                        std::abs(double(p.width) - q.width), std::abs(double(p.height) - q.height),
                        std::abs(double(p.confidence) - q.confidence)});
    }
    std::printf(
        "%s scoring: %zu detections by OpenCV, %zu by oneDNN; %s; largest box or "
        "confidence difference %.3g\n",
        scoring == y::Scoring::yolov5 ? "yolov5" : "objectness", a->detections.size(),
        b->detections.size(), same ? "same classes in the same order" : "NOT THE SAME", worst);
    if (!same || worst > 1e-5) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model_path, image_path;
  int workers = 1, threads = 1, count = 0;
  bool want_compare = false, want_kernels = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // These flags take no value, so they are handled before the check for a following argument.
    if (a == "--compare" || a == "--kernels") {
      (a == "--compare" ? want_compare : want_kernels) = true;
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
    } else if (a == "--input") {
      input_side = std::atoi(v.c_str());
    } else if (a == "--image") {
      image_path = v;
    } else {
      usage("unknown option " + a);
    }
  }
  if (model_path.empty()) usage("--model is required");
  if (workers < 1 || threads < 1) usage("--workers and --threads must be at least 1");
  // Zero or a negative count, as when --count is absent, becomes two passes per worker on average.
  if (count < 1) count = 2 * workers;
  // The blob is made after parsing because its size follows --input. All workers later read this
  // one matrix.
  const cv::Mat blob = make_blob(image_path);
  // Comparison wins when both flags are given, as it returns before the kernel listing is reached.
  if (want_compare) return compare(model_path, threads, blob);
  if (want_kernels) {
    auto net = load(model_path, threads);
    for (const auto& line : net->kernels()) std::printf("%s\n", line.c_str());
    std::printf("%.1f G multiply-adds; activations %.0f MB, weights %.0f MB\n",
                static_cast<double>(net->multiply_adds()) / 1e9,
                static_cast<double>(net->activation_bytes()) / 1e6,
                static_cast<double>(net->weight_bytes()) / 1e6);
    return 0;
  }

  // The slots start as null pointers and exist before the threads do, so each loader fills its own
  // without a lock.
  std::vector<std::unique_ptr<o::Network>> nets(static_cast<std::size_t>(workers));
  const auto load_start = Clock::now();
  {
    std::vector<std::thread> loaders;
    for (int w = 0; w < workers; ++w) {
      loaders.emplace_back([&, w] {
        nets[static_cast<std::size_t>(w)] = load(model_path, threads);
        // The first pass runs here so that its one-time work falls outside the measured phase. Its
        // result is dropped once success is checked.
        if (!nets[static_cast<std::size_t>(w)]->forward(blob)) usage("forward failed");
      });
    }
    // Joining makes every network ready before nets[0] is read below and before the runners start.
    for (auto& t : loaders) t.join();
  }
  std::printf("%d workers x %d threads: loaded and warmed up in %.1f s; %.1f G multiply-adds\n",
              workers, threads, seconds_since(load_start),
              static_cast<double>(nets[0]->multiply_adds()) / 1e9);
  std::atomic<int> next{0};
  std::vector<std::thread> runners;
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  for (int w = 0; w < workers; ++w) {
    runners.emplace_back([&, w] {
      // Each worker takes the next ticket when it is free, so a fast one does more passes. With
      // count 3 and 2 workers, tickets 0 to 2 run, and 3 and 4 end the loops.
      while (next.fetch_add(1) < count) {
        if (!nets[static_cast<std::size_t>(w)]->forward(blob)) usage("forward failed");
      }
    });
  }
  for (auto& t : runners) t.join();
  // Taken after the last join, so the time includes the tail in which some workers have already
  // run out of passes.
  const double wall = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_start;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // For 10 passes in 20 s of wall time and 160 s of CPU time this prints 0.5 images/s, 16 CPU-s
  // per image and 8 processors busy. Linux gives ru_maxrss in KiB, and the peak includes loading.
  std::printf(
      "%d passes in %.1f s: %.4f images/s; %.2f CPU-s per image; %.1f processors busy; "
      "peak RSS %.0f MB\n",
      count, wall, count / wall, cpu / count, cpu / wall,
      static_cast<double>(u.ru_maxrss) / 1024.0);
  return 0;
}
