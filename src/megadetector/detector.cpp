#include "megadetector/detector.hpp"

#include <system_error>
#include <utility>

#include "megadetector/megadetector.hpp"
#include "onednn_yolov5/detector.hpp"
#include "onednn_yolov5/network.hpp"
#include "opencv_yolov5/backend.hpp"
#include "util/utf8.hpp"

namespace veldari::megadetector {

namespace y = opencv_yolov5;

namespace {

bool has_cuda_device() {
  try {
    return y::ComputeBackend::opencv().cuda_device_count() > 0;
  } catch (...) {
    return false;  // OpenCV without CUDA support
  }
}

}  // namespace

y::Engine engine_for(y::Engine asked, bool cuda_device) {
  return cuda_device ? y::Engine::opencv : asked;
}

namespace {

// The oneDNN engine's detector when it is asked for and runs the model; otherwise `out` says
// why not (when it was asked for) and has no detector.
LoadedDetector try_onednn(const std::filesystem::path& file, const y::DetectSettings& settings) {
  LoadedDetector out;
  out.input_size = cv::Size(INPUT_WIDTH, INPUT_HEIGHT);
  if (engine_for(settings.engine, has_cuda_device()) != y::Engine::onednn) return out;
  auto onednn =
      onednn_yolov5::Network::load(util::path_text(file), out.input_size, settings.threads);
  if (onednn) {
    out.detector = std::make_unique<onednn_yolov5::OnednnDetector>(std::move(*onednn), settings);
    out.engine = y::Engine::onednn;
  } else {
    out.warning = "The oneDNN engine does not run the model " + util::path_text(file) + " (" +
                  onednn.error().message + "); it runs on OpenCV";
  }
  return out;
}

}  // namespace

LoadedDetector load_detector(const std::filesystem::path& file, const y::DetectSettings& settings,
                             y::YoloModel network) {
  LoadedDetector out = try_onednn(file, settings);
  if (out.detector) return out;
  out.input_size = network.input_size;
  out.detector = std::make_unique<y::NetworkDetector>(std::move(network), settings);
  return out;
}

util::Result<LoadedDetector> load_detector(const std::filesystem::path& file,
                                           const y::DetectSettings& settings) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) {
    // OpenCV's load says it in the one wording for a missing model.
    return std::unexpected(load_network(file).error());
  }
  LoadedDetector out = try_onednn(file, settings);
  if (out.detector) return out;
  auto network = load_network(file);
  if (!network) return std::unexpected(std::move(network.error()));
  out.input_size = network->input_size;
  out.detector = std::make_unique<y::NetworkDetector>(std::move(*network), settings);
  return out;
}

}  // namespace veldari::megadetector
