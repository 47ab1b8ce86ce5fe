#pragma once
// The worker process's side: load the network the run names, then detect blob after blob until
// the run closes the connection.

#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "opencv_yolov5/blob_detector.hpp"
#include "util/error.hpp"

namespace veldari::detect_worker {

// A worker's detector and the input size its blobs have.
struct ServedDetector {
  std::unique_ptr<opencv_yolov5::BlobDetector> detector;
  cv::Size input_size;
};

// Makes the detector for the model at a path under the run's settings (their engine among
// them), failing with the text the run shows for it.
using DetectorLoader = std::function<util::Result<ServedDetector>(
    const std::string&, const opencv_yolov5::DetectSettings&)>;

// Serves one run on the connected socket `fd`. Returns 0 when the run closed the connection
// (also after telling it that the network could not be loaded) and 3 when the connection
// failed or a message was malformed (said on standard error).
int serve(int fd, const DetectorLoader& load);

// The worker executable's main: checks that it was started by a run (`--parent PID`, a socket
// as standard input), ties its life to the parent's, leaves interrupts to the parent (which
// finishes the images in hand) and serves on standard input. Exit status 2 when started any
// other way.
int worker_main(int argc, char** argv, const DetectorLoader& load);

}  // namespace veldari::detect_worker
