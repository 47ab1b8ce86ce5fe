#pragma once
// The OpenCV calls that choose the compute backend, behind a seam so that the CUDA branch can be
// exercised on a machine without a GPU.

#include <functional>

#include <opencv2/dnn.hpp>

namespace veldari::opencv_yolov5 {

// Each call may throw cv::Exception, like the OpenCV function it stands for.
struct ComputeBackend {
  std::function<int()> cuda_device_count;
  std::function<void(cv::dnn::Net&, cv::dnn::Backend)> set_preferable_backend;
  std::function<void(cv::dnn::Net&, cv::dnn::Target)> set_preferable_target;

  // The real OpenCV functions (cuda::getCudaEnabledDeviceCount, Net::setPreferable*).
  static ComputeBackend opencv();
};

}  // namespace veldari::opencv_yolov5
