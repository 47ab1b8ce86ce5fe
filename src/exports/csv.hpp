#pragma once
// The CSV results file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exports/review_marks.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::exports {

// One row of the CSV results file; the fields in column order, named as the header names them.
// Absent fields are written as empty fields. A row is made just before it is written and views
// the texts of the image record it comes from.
struct VeldariCSVDetection {
  std::string_view file;
  std::optional<std::string_view> error;
  std::optional<std::uint32_t> image_width;
  std::optional<std::uint32_t> image_height;
  std::optional<std::uint32_t> x;
  std::optional<std::uint32_t> y;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string_view> category;  // a CATEGORY_LABELS entry
  std::optional<float> confidence;

  static VeldariCSVDetection new_error(std::string_view file, std::string_view error);
  static VeldariCSVDetection new_empty(std::string_view file);
  // Box fractions become pixels of the given image size (see pixel_value). A class without a
  // label leaves `category` empty.
  static VeldariCSVDetection new_detection(std::string_view file, std::uint32_t image_width,
                                           std::uint32_t image_height,
                                           const structures::VeldariDetection& detection);
};

// fraction * size in 32-bit float arithmetic, truncated toward zero; a negative product or NaN
// gives 0, a product beyond the range gives the largest value.
std::uint32_t pixel_value(float fraction, std::uint32_t size);

// Writes the CSV results file; success only once the whole file is written, flushed and in
// place (the previous file is replaced atomically and kept on failure). With `marks` (checked
// results) every row ends in two more fields: `checked` ("true" or "false", the photo's) and
// `manual` ("true" for a box drawn by hand, "false" for the detector's, empty on a row without
// a detection).
// A CSV field as the results file writes one: quoted only when it holds a separator, a quote or a
// line break, with quotes inside doubled.
std::string csv_field(std::string_view text);

util::Result<void> export_csv(std::vector<structures::VeldariImageDetections> list,
                              const std::filesystem::path& output_path,
                              const ReviewMarks* marks = nullptr);

}  // namespace veldari::exports
