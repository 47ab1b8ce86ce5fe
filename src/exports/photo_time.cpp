/*
 * Reads the EXIF block of a photo and takes its time from there; a failed read and a missing block
 * both give none.
 */
#include "exports/photo_time.hpp"

#include "util/image/exif_date_time.hpp"
#include "util/image/magic_image.hpp"

namespace veldari::exports {

std::optional<std::string> photo_date_time(const std::string& path) {
  const auto exif = util::image::MagicImage::read_exif(path);
  if (!exif || !*exif) return std::nullopt;
  return util::image::exif_date_time(**exif);
}

}  // namespace veldari::exports
