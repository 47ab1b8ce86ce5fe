/*
 * Binds each backend hook to its real OpenCV call; the lambdas are matched to the struct's fields
 * by position, so their order matters.
 */
#include "opencv_yolov5/backend.hpp"

#include <opencv2/core/cuda.hpp>

namespace veldari::opencv_yolov5 {

ComputeBackend ComputeBackend::opencv() {
  return ComputeBackend{
      [] { return cv::cuda::getCudaEnabledDeviceCount(); },
      [](cv::dnn::Net& net, cv::dnn::Backend b) { net.setPreferableBackend(b); },
      [](cv::dnn::Net& net, cv::dnn::Target t) { net.setPreferableTarget(t); },
  };
}

}  // namespace veldari::opencv_yolov5
