#pragma once
// Which files of a run are videos: the containers camera traps write, known by the extension in
// any letter case.

#include <array>
#include <filesystem>
#include <string_view>

namespace veldari::video {

// Extensions without the dot, lower case.
inline constexpr std::array<std::string_view, 5> VIDEO_EXTENSIONS = {"mp4", "avi", "mov", "mkv",
                                                                     "m4v"};

bool is_video_path(const std::filesystem::path& path);

}  // namespace veldari::video
