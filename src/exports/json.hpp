#pragma once
// The JSON results file.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "exports/review_marks.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::exports {

// One entry of the category list at the end of the document.
struct VeldariJSONCategory {
  std::string_view name;
  std::uint64_t id = 0;
};

// The category list: every CATEGORY_LABELS entry, in id order.
std::vector<VeldariJSONCategory> json_categories();

// Writes the JSON results file, streamed record by record; success only once the whole
// document is written, flushed and in place (the previous file is kept on failure). With
// `marks` (checked results) each image also has `checked` (after `image_height`) and each
// detection `manual` (after `confidence`), both true or false.
util::Result<void> export_json(std::vector<structures::VeldariImageDetections> list,
                               const std::filesystem::path& output_path,
                               const ReviewMarks* marks = nullptr);

}  // namespace veldari::exports
