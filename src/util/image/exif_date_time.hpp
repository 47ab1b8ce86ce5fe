#pragma once
// The time a photo was taken, as its EXIF block records it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace veldari::util::image {

// DateTimeOriginal (tag 0x9003 of the EXIF sub-IFD), the moment the camera took the photo, as
// the text "YYYY:MM:DD HH:MM:SS" it is written in, as the MegaDetector batch tool reads it. Not
// IFD0's DateTime (0x0132): that is when the file was last changed, which an editor or a copy
// tool may have set long after. None when the tag holds no text of that form (cameras write
// "    :  :     :  :  " or zeros for an unset clock) or the block is damaged.
std::optional<std::string> exif_date_time(std::span<const std::uint8_t> exif);

}  // namespace veldari::util::image
