#pragma once
// What a photo's first bytes tell without decoding it: its size as a viewer shows it (EXIF
// orientation applied) and the time it was taken. For the review screen's sequences and for
// the pictures of a batch file that gives no sizes: one short read per photo.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace veldari::util::image {

struct PhotoHead {
  std::optional<std::array<std::uint32_t, 2>> shown_size;  // width, height
  // EXIF DateTimeOriginal ("YYYY:MM:DD HH:MM:SS"), as exif_date_time reads it.
  std::optional<std::string> taken;
};

// Reads the head of the JPEG or PNG file at `path` (a JPEG's first 64 KiB, more only when its
// segments before the image data need it). Nothing is known of a file that cannot be read or is
// neither format.
PhotoHead read_photo_head(const std::filesystem::path& path);

}  // namespace veldari::util::image
