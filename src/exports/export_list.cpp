#include "exports/export_list.hpp"

#include <algorithm>
#include <cstddef>

namespace veldari::exports {
namespace {

// The components of a path: a leading "/" counts as one component of its own; repeated and
// trailing separators and "." components are dropped. ".." stays as written.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// `path` relative to the folder `base`, whose components are `b`.
std::string relative_to(std::string_view path, std::string_view base,
                        const std::vector<std::string_view>& b) {
  // One path absolute and the other relative, or a ".." in the folder that would have to be
  // climbed out of: no relative form exists, so the path is kept as it is.
  if (is_absolute(path) != is_absolute(base)) return std::string(path);

  const auto p = components(path);
  std::size_t common = 0;
  while (common < p.size() && common < b.size() && p[common] == b[common]) ++common;
  for (std::size_t i = common; i < b.size(); ++i) {
    if (b[i] == "..") return std::string(path);
  }

  std::string out;
  auto append = [&out](std::string_view part) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  };
  for (std::size_t i = common; i < b.size(); ++i) append("..");
  for (std::size_t i = common; i < p.size(); ++i) append(p[i]);
  return out;
}

// The name an image is written under: its path relative to the run folder, or its file name when
// the run was given the image itself (relative to the image's own folder), which would otherwise
// be the empty text and tie the results to no image.
std::string export_name(std::string_view path, std::string_view folder,
                        const std::vector<std::string_view>& base) {
  if (!path.empty() && components(path) == base) {
    const auto parts = components(path);
    if (parts.back() != "/" && parts.back() != "..") return std::string(parts.back());
  }
  return relative_to(path, folder, base);
}

}  // namespace

std::string relative_path(std::string_view path, std::string_view base) {
  return relative_to(path, base, components(base));
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::vector<structures::VeldariImageDetections> make_export_list(
    const std::vector<structures::VeldariImageDetections>& results, std::string_view folder) {
  // This runs under the state's lock: the folder is taken apart once, and each record's path
  // is made relative directly instead of being copied first and replaced.
  const auto base = components(folder);
  std::vector<structures::VeldariImageDetections> list;
  list.reserve(results.size());
  for (const auto& record : results) {
    list.push_back({export_name(record.file, folder, base), record.error, record.image_width,
                    record.image_height, record.detections, record.failure_kind});
  }
  return list;
}

}  // namespace veldari::exports
