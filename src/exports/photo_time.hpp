#pragma once
// When a photo was taken, as its own EXIF block says: for the batch file's `datetime` and the
// run's overview by hour and date.

#include <optional>
#include <string>

namespace veldari::exports {

// DateTimeOriginal of the image file at `path`, the moment the camera took it (never IFD0's
// DateTime, the time of the file's last change), in the EXIF form "YYYY:MM:DD HH:MM:SS"; none
// when the file has no EXIF block, cannot be read or has no such time. Safe to call from
// several threads at once.
std::optional<std::string> photo_date_time(const std::string& path);

}  // namespace veldari::exports
