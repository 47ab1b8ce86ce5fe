#include "exports/export_list.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "util/paths.hpp"

namespace veldari::exports {
namespace {

// The name an image is written under: its path relative to the run folder, or its file name when
// the run was given the image itself (relative to the image's own folder), which would otherwise
// be the empty text and tie the results to no image.
std::string export_name(const util::RelativeTo& relative, std::string_view path,
                        const std::vector<std::string_view>& base) {
  if (!path.empty()) {
    const auto parts = util::path_components(path);
    if (parts == base && parts.back() != "/" && parts.back() != "..") {
      return std::string(parts.back());
    }
  }
  return relative(path);
}

}  // namespace

std::vector<structures::VeldariImageDetections> make_export_list(
    const std::vector<structures::VeldariImageDetections>& results, std::string_view folder) {
  // This runs under the state's lock: the folder is taken apart once, and each record's path
  // is made relative directly instead of being copied first and replaced.
  const util::RelativeTo relative(folder);
  const auto base = util::path_components(folder);
  std::vector<structures::VeldariImageDetections> list;
  list.reserve(results.size());
  for (const auto& record : results) {
    list.push_back({export_name(relative, record.file, base), record.error, record.image_width,
                    record.image_height, record.detections, record.failure_kind, record.detail,
                    record.stamp});
  }
  return list;
}

structures::VeldariImageDetections at_confidence(const structures::VeldariImageDetections& record,
                                                 float min_confidence) {
  structures::VeldariImageDetections out = record;
  std::erase_if(out.detections, [min_confidence](const structures::VeldariDetection& d) {
    return !(d.confidence >= min_confidence);
  });
  return out;
}

}  // namespace veldari::exports
