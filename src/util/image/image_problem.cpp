#include "util/image/image_problem.hpp"

#include <algorithm>

#include "util/image/jpeg_container.hpp"
#include "util/image/png_container.hpp"

namespace veldari::util::image {
namespace {

bool is_jpeg(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == jpeg::MARKER_SOI && bytes[2] == 0xFF;
}

bool is_png(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= png::SIGNATURE.size() &&
         std::equal(png::SIGNATURE.begin(), png::SIGNATURE.end(), bytes.begin());
}

// In a scan's data a 0xFF byte is followed by 0x00 or a restart marker, so 0xFF 0xD9 after the
// first scan's header can only be the end of the image; searched from the end, where it is.
bool has_end_of_image(std::span<const std::uint8_t> scan) {
  for (std::size_t i = scan.size(); i >= 2; --i) {
    if (scan[i - 2] == 0xFF && scan[i - 1] == jpeg::MARKER_EOI) return true;
  }
  return false;
}

}  // namespace

std::string_view problem_reason(ImageProblem problem) {
  switch (problem) {
    case ImageProblem::empty_file:
      return "the file is empty";
    case ImageProblem::not_jpeg_or_png:
      return "not a JPEG or PNG image";
    case ImageProblem::ends_early:
      return "the image data ends early";
    case ImageProblem::damaged:
      break;
  }
  return "the image data is damaged";
}

bool data_ends_early(std::span<const std::uint8_t> bytes) {
  // A header cut off before the scan (or a chunk cut off) fails to parse: that too ends early.
  if (is_jpeg(bytes)) {
    auto segments = jpeg::parse(bytes);
    if (!segments) return true;
    const auto sos = std::find_if(segments->begin(), segments->end(), [](const jpeg::Segment& s) {
      return s.marker == jpeg::MARKER_SOS;
    });
    return sos != segments->end() && !has_end_of_image(sos->tail);
  }
  if (is_png(bytes)) {
    auto chunks = png::parse(bytes);
    return !chunks || chunks->empty() || !chunks->back().is("IEND");
  }
  return false;
}

ImageProblem undecodable_problem(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ImageProblem::empty_file;
  if (!is_jpeg(bytes) && !is_png(bytes)) return ImageProblem::not_jpeg_or_png;
  return data_ends_early(bytes) ? ImageProblem::ends_early : ImageProblem::damaged;
}

}  // namespace veldari::util::image
