#include "opencv_yolov5/cv_error.hpp"

#include <new>

namespace veldari::opencv_yolov5 {

util::Error cv_error(const cv::Exception& e) { return util::Error(e.msg, e.code); }

util::Error other_error(const std::exception& e) {
  const bool no_memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
  return util::Error(e.what(), no_memory ? cv::Error::StsNoMem : cv::Error::StsError);
}

}  // namespace veldari::opencv_yolov5
