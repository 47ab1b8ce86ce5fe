#pragma once
// Image discovery: which files of a folder the detector is given, and in which order.

#include <filesystem>
#include <vector>

#include "util/error.hpp"

namespace veldari::opencv_yolov5 {

bool is_image_path(const std::filesystem::path& path);

// Depth-first walk in listing order. Fails with a message naming the path and the OS reason
// when a folder or an entry cannot be read.
util::Result<std::vector<std::filesystem::path>> enumerate_images(const std::filesystem::path& path,
                                                                  bool recursive);

}  // namespace veldari::opencv_yolov5
