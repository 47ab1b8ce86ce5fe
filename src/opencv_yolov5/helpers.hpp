#pragma once
// Image discovery: which files of a folder the detector is given, and in which order.

#include <filesystem>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace veldari::opencv_yolov5 {

bool is_image_path(const std::filesystem::path& path);

// Depth-first walk in listing order. Fails with a message naming the path and the OS reason
// when a folder or an entry cannot be read.
util::Result<std::vector<std::filesystem::path>> enumerate_images(const std::filesystem::path& path,
                                                                  bool recursive);

// What a run's walk found: the images, and each sub-folder or entry that could not be read
// (no permission, a name too long for the system), as `Cannot list folder "P": reason`.
struct Discovery {
  std::vector<std::filesystem::path> images;
  std::vector<std::string> skipped;
};

// The same walk for a run: what cannot be read below the top folder is skipped and named, so
// one unreadable sub-folder does not cost the whole run. The top folder itself must be read.
util::Result<Discovery> discover_images(const std::filesystem::path& path, bool recursive);

// What discover_images checks of the top before it walks, without the walk: `path` exists and,
// when it is a folder, can be listed (the same failures, word for word).
util::Result<void> check_listable(const std::filesystem::path& path);

}  // namespace veldari::opencv_yolov5
