#pragma once
// The time a photo was taken, as its EXIF block records it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace veldari::util::image {

// DateTimeOriginal (tag 0x9003 of the EXIF sub-IFD) or, without it, DateTime (0x0132 of IFD0),
// as the text "YYYY:MM:DD HH:MM:SS" both are written in. None when neither holds a text of that
// form (cameras write "    :  :     :  :  " or zeros for an unset clock) or the block is damaged.
std::optional<std::string> exif_date_time(std::span<const std::uint8_t> exif);

}  // namespace veldari::util::image
