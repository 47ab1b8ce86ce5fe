/*
 * Tells videos by file name alone, without opening the file; an empty extension matches nothing.
 */
#include "video/video_files.hpp"

#include <algorithm>
#include <string>

#include "util/paths.hpp"

namespace veldari::video {

bool is_video_path(const std::filesystem::path& path) {
  const std::string ext = util::lower_extension(path);
  return std::ranges::find(VIDEO_EXTENSIONS, ext) != VIDEO_EXTENSIONS.end();
}

}  // namespace veldari::video
