/*
 * Turns exceptions caught around OpenCV calls into util::Error values with a code, and trims
 * OpenCV's texts for use in messages. cv_error and other_error set the code; exhaustion_cause
 * reads that code alone, not the text.
 */
#include "opencv_yolov5/cv_error.hpp"

#include <new>
#include <string_view>
#include <system_error>
#include <utility>

namespace veldari::opencv_yolov5 {

util::Error cv_error(const cv::Exception& e) { return util::Error(e.msg, e.code); }

std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string joined_lines(std::string text) {
  text = one_line(std::move(text));
  std::string joined;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') {
      joined += text[i];
      continue;
    }
    // Swallows the whole run after a break, so "a\r\n> b" gives "a b" with one space, not one for
    // each character.
    while (i + 1 < text.size() &&
           std::string_view("\r\n> ").find(text[i + 1]) != std::string_view::npos) {
      ++i;
    }
    if (!joined.empty() && joined.back() != ' ') joined += ' ';
  }
  return joined;
}

util::Error other_error(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    return util::Error(e.what(), cv::Error::StsNoMem);
  }
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  // std::errc is a portable condition, so a system_error carrying EAGAIN matches it. The text test
  // catches thread failures that arrive as another exception type.
  const bool no_thread =
      (system != nullptr && system->code() == std::errc::resource_unavailable_try_again) ||
      std::string_view(e.what()).starts_with("pthread_create has failed");
  return util::Error(e.what(), no_thread ? NO_THREAD_CODE : cv::Error::StsError);
}

std::optional<std::string> exhaustion_cause(const util::Error& error) {
  if (error.code == cv::Error::StsNoMem) return "the system ran out of memory";
  if (error.code == NO_THREAD_CODE) return "the system could not start another thread";
  return std::nullopt;
}

}  // namespace veldari::opencv_yolov5
