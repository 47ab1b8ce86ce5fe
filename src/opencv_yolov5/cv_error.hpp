#pragma once

#include <exception>
#include <string>

#include <opencv2/core.hpp>

#include "util/error.hpp"

namespace veldari::opencv_yolov5 {

// OpenCV's full formatted message ("OpenCV(4.6.0) file:line: error: (-215:Assertion failed) ...
// in function 'f'", with OpenCV's own trailing line feed) and its numeric code, unchanged.
util::Error cv_error(const cv::Exception& e);

// `text` without the line feed (and spaces) OpenCV's texts end in: a one-line reason for a
// message that goes on after it.
std::string one_line(std::string text);

// one_line, with the line breaks inside the text too (an importer's error quotes a nested one
// on lines that start with "> ") each put as one space: a reason that fits in one sentence.
std::string joined_lines(std::string text);

// Any other exception caught at an OpenCV boundary: its what() text with cv::Error::StsNoMem
// for an allocation failure and cv::Error::StsError otherwise, so every detector error has a code.
util::Error other_error(const std::exception& e);

}  // namespace veldari::opencv_yolov5
