#include "opencv_yolov5/cv_error.hpp"

#include <new>

namespace veldari::opencv_yolov5 {

util::Error cv_error(const cv::Exception& e) { return util::Error(e.msg, e.code); }

std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

util::Error other_error(const std::exception& e) {
  const bool no_memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
  return util::Error(e.what(), no_memory ? cv::Error::StsNoMem : cv::Error::StsError);
}

}  // namespace veldari::opencv_yolov5
