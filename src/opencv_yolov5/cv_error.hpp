#pragma once

#include <exception>
#include <optional>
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

// Not an OpenCV code (theirs run from -1 to about -230): a thread could not be started.
inline constexpr int NO_THREAD_CODE = -1000;

// Any other exception caught at an OpenCV boundary: its what() text with cv::Error::StsNoMem
// for an allocation failure, NO_THREAD_CODE for a thread that could not be started (std::thread's
// std::system_error, oneTBB's "pthread_create has failed") and cv::Error::StsError otherwise, so
// every detector error has a code.
util::Error other_error(const std::exception& e);

// The machine's failure, not the image's: "the system ran out of memory" for an error of code
// cv::Error::StsNoMem, "the system could not start another thread" for NO_THREAD_CODE. A run
// cannot go on after either (the next image fails the same way, or is recorded wrongly as
// unreadable), so it ends with this as its cause; nothing for every other error.
std::optional<std::string> exhaustion_cause(const util::Error& error);

}  // namespace veldari::opencv_yolov5
