// Times inference stage by stage (decode, blob, forward, row decoding, suppression) and compares
// detect's end-to-end rate with a bare forward loop over the same blobs on the same threads.
//
//   detector_bench --model FILE [--images DIR] [--count N] [--threads N] [--threshold T]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/decode.hpp"
#include "opencv_yolov5/helpers.hpp"
#include "opencv_yolov5/model.hpp"
#include "opencv_yolov5/suppression.hpp"
#include "util/diagnostics.hpp"

namespace fs = std::filesystem;
namespace y = veldari::opencv_yolov5;
using Clock = std::chrono::steady_clock;

namespace {

// Parses the options, takes pictures from a folder or generates them in a temporary one, loads the
// model once and runs an untimed-in-the-results warm-up detect. A first loop then pushes each
// image through the stages by hand, storing one time per stage and keeping the blob. A second loop
// sets detect on the image path against a forward pass alone on the kept blob. Both loops use the
// same network one call at a time, and both use this suppression threshold, so their figures can
// be set side by side. Checked failures go through usage, which ends the process.
constexpr float NMS_THRESHOLD = 0.45f;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The vector is taken by value, so sorting leaves the caller's per-image order alone. An even
// count averages the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives 2.5. The empty
// case has to leave first, because n / 2 - 1 would wrap around for n = 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Because this does not return, code after a failed check can rely on the result being present.
// Failures at run time, such as a model that cannot be loaded, end here with status 2 just as bad
// options do.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: detector_bench --model FILE [--images DIR] [--count N] "
               "[--threads N] [--threshold T]\n",
               why);
  std::exit(2);
}

// Camera-trap-like test pictures: 2048x1536 JPEGs with smooth shapes, texture and noise.
std::vector<std::string> make_images(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::vector<std::string> paths;
  // The fixed seed repeats the positions, sizes, angles and colours of the ellipses from run to
  // run. The randu and randn fills draw from OpenCV's default generator, not from this one.
  cv::RNG rng(12345);
  for (int i = 0; i < count; ++i) {
    cv::Mat image(1536, 2048, CV_8UC3);
    cv::randu(image, cv::Scalar::all(40), cv::Scalar::all(160));
    // With a zero kernel size OpenCV derives the kernel from sigma 25, which turns the per-pixel
    // noise into slow changes of brightness.
    cv::GaussianBlur(image, image, cv::Size(0, 0), 25);
    for (int k = 0; k < 12; ++k) {
      const cv::Point centre(rng.uniform(0, 2048), rng.uniform(0, 1536));
      const cv::Size axes(rng.uniform(40, 400), rng.uniform(40, 300));
      cv::ellipse(image, centre, axes, rng.uniform(0, 180), 0, 360,
                  cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                  cv::FILLED, cv::LINE_AA);
    }
    cv::Mat noise(image.size(), CV_8UC3);
    // The matrix is unsigned 8-bit, so negative draws saturate to 0 and the noise can only
    // brighten: a draw of -7 adds nothing, a draw of 9 adds 9. The addition below saturates as
    // well, at 255.
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(12));
    image += noise;
    const std::string path = (dir / ("bench_" + std::to_string(i) + ".jpg")).string();
    cv::imwrite(path, image, {cv::IMWRITE_JPEG_QUALITY, 90});
    paths.push_back(path);
  }
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model_path, images_dir;
  int count = 6, threads = -1;
  float threshold = 0.1f;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Each option takes a value, so a turn of the loop consumes two arguments, and a trailing
    // option is refused before argv is read past its last argument.
    if (i + 1 >= argc) usage(("missing value after " + a).c_str());
    const char* v = argv[++i];
    if (a == "--model")
      model_path = v;
    else if (a == "--images")
      images_dir = v;
    else if (a == "--count")
      count = std::atoi(v);
    else if (a == "--threads")
      threads = std::atoi(v);
    else if (a == "--threshold")
      threshold = std::strtof(v, nullptr);
    else
      usage(("unknown option " + a).c_str());
  }
  if (model_path.empty()) usage("--model is required");
  if (count < 1) usage("--count must be at least 1");
  // Zero or a negative number, including the default -1, keeps OpenCV's own thread setting.
  if (threads > 0) cv::setNumThreads(threads);
  veldari::util::set_diagnostics(nullptr);

  std::vector<std::string> images;
  fs::path generated;
  if (images_dir.empty()) {
    // The process id in the name keeps two benchmarks running at once from sharing, and later
    // deleting, one folder.
    generated = fs::temp_directory_path() / ("veldari-bench-" + std::to_string(::getpid()));
    images = make_images(generated, count);
  } else {
    auto found = y::enumerate_images(images_dir, true);
    if (!found) usage(found.error().message.c_str());
    for (const auto& p : *found) {
      // A folder with fewer images than count gives a shorter run, so the averages further down
      // divide by images.size() and not by count.
      if (static_cast<int>(images.size()) == count) break;
      images.push_back(p.string());
    }
    if (images.empty()) usage("no images found");
  }

  const auto load_start = Clock::now();
  auto loaded = veldari::megadetector::load_model(model_path);
  if (!loaded) usage(("cannot load model: " + loaded.error().message).c_str());
  y::YoloModel model = std::move(*loaded);
  const double load_ms = ms_since(load_start);
  std::printf("model %s: loaded in %.0f ms; OpenCV %s, %d threads; %zu images, threshold %g\n",
              model_path.c_str(), load_ms, CV_VERSION, cv::getNumThreads(), images.size(),
              static_cast<double>(threshold));

  // Warm-up: the first forward pass allocates the network's buffers.
  const auto warm_start = Clock::now();
  if (auto w = model.detect(images.front(), threshold, NMS_THRESHOLD); !w) {
    usage(("detect failed: " + w.error().message).c_str());
  }
  std::printf("warm-up detect: %.0f ms\n\n", ms_since(warm_start));

  // Stage by stage, as detect does them.
  std::vector<double> decode_ms, blob_ms, forward_ms, rows_ms, nms_ms;
  std::vector<cv::Mat> blobs;
  std::printf("%-28s %9s %9s %9s %9s %9s %7s %8s %6s %5s\n", "image", "decode", "blob", "forward",
              "rows", "nms", "rows", "max obj", "passed", "kept");
  for (const std::string& path : images) {
    // The clock is restarted before each stage, so storing one figure is not charged to the next.
    auto t = Clock::now();
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    decode_ms.push_back(ms_since(t));
    t = Clock::now();
    // Scaling by 1/255 maps bytes to 0..1, the first flag swaps BGR to RGB, and crop = false
    // stretches the picture to the input size without keeping its aspect ratio.
    cv::Mat blob = cv::dnn::blobFromImage(image, 1.0 / 255.0, model.input_size, cv::Scalar(), true,
                                          false, CV_32F);
    blob_ms.push_back(ms_since(t));
    t = Clock::now();
    // The blob is already scaled, so the factor 1.0 and the zero mean leave its values as they
    // are.
    model.net.setInput(blob, "", 1.0, cv::Scalar());
    std::vector<cv::Mat> outputs;
    model.net.forward(outputs, model.net.getUnconnectedOutLayersNames());
    forward_ms.push_back(ms_since(t));
    t = Clock::now();
    auto candidates = y::decode_output(y::first_output(outputs).value(), model.input_size);
    rows_ms.push_back(ms_since(t));
    if (!candidates) usage(candidates.error().message.c_str());
    t = Clock::now();
    float top = 0.0f;
    // The maximum is taken before the filter, which consumes the candidates, so the table shows
    // the best score even when nothing passes the threshold. This scan is part of the time
    // reported as nms.
    for (const auto& d : *candidates) top = std::max(top, d.confidence);
    const auto passed = y::filter_by_confidence(std::move(*candidates), threshold);
    const auto kept = y::non_max_suppression(passed, NMS_THRESHOLD);
    nms_ms.push_back(ms_since(t));
    std::printf("%-28s %9.1f %9.1f %9.1f %9.2f %9.2f %7d %8.4f %6zu %5zu\n",
                fs::path(path).filename().c_str(), decode_ms.back(), blob_ms.back(),
                forward_ms.back(), rows_ms.back(), nms_ms.back(), outputs.front().size[1],
                static_cast<double>(top), passed.size(), kept.size());
    // The second loop relies on blobs[i] belonging to images[i], so each image must add exactly
    // one blob, in order.
    blobs.push_back(std::move(blob));
  }
  std::printf("%-28s %9.1f %9.1f %9.1f %9.2f %9.2f   (ms)\n\n", "median", median(decode_ms),
              median(blob_ms), median(forward_ms), median(rows_ms), median(nms_ms));

  // detect end to end against a bare forward pass on the same blob, interleaved image by image
  // so that load changes on the machine affect both sides alike.
  double detect_total = 0.0, bare_total = 0.0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    auto t = Clock::now();
    // Starts from the path, so reading and decoding the file count towards this side but not
    // towards the bare one.
    if (auto r = model.detect(images[i], threshold, NMS_THRESHOLD); !r) {
      usage(r.error().message.c_str());
    }
    detect_total += ms_since(t);
    t = Clock::now();
    model.net.setInput(blobs[i], "", 1.0, cv::Scalar());
    std::vector<cv::Mat> outputs;
    model.net.forward(outputs, model.net.getUnconnectedOutLayersNames());
    bare_total += ms_since(t);
  }
  const double n = static_cast<double>(images.size());
  // Totals are in milliseconds: 6 images in 12000 ms give 6 * 1000 / 12000 = 0.5 images/s and 2000
  // ms per image.
  std::printf("detect end to end: %.3f images/s (%.0f ms per image)\n", n * 1000.0 / detect_total,
              detect_total / n);
  std::printf("bare forward loop: %.3f images/s (%.0f ms per image)\n", n * 1000.0 / bare_total,
              bare_total / n);
  // The image count cancels out of the two rates, which leaves the times inverted: 9000 ms bare
  // against 10000 ms for detect gives 0.9.
  std::printf("detect / bare forward rate: %.3f\n", bare_total / detect_total);

  rusage usage_info{};
  getrusage(RUSAGE_SELF, &usage_info);
  // Linux reports ru_maxrss in KiB, hence the single division by 1024. It is the peak of the whole
  // process, loading included.
  std::printf("peak resident memory: %.0f MB\n",
              static_cast<double>(usage_info.ru_maxrss) / 1024.0);

  // The path is set only when the pictures were generated here, so a folder given with --images is
  // not deleted.
  if (!generated.empty()) fs::remove_all(generated);
  return 0;
}
