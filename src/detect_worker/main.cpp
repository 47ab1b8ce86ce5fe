// veldari-detect-worker: one detector of a run, in a process of its own, on the run's engine.
#include "detect_worker/serve.hpp"
#include "megadetector/detector.hpp"

namespace dw = veldari::detect_worker;

int main(int argc, char** argv) {
  return dw::worker_main(
      argc, argv,
      [](const std::string& path, const veldari::opencv_yolov5::DetectSettings& settings)
          -> veldari::util::Result<dw::ServedDetector> {
        auto loaded = veldari::megadetector::load_detector(path, settings);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        return dw::ServedDetector{std::move(loaded->detector), loaded->input_size};
      });
}
