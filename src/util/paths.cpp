#include "util/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <system_error>

#include "util/os_error.hpp"

namespace veldari::util {
namespace {

namespace fs = std::filesystem;

// The components of a path: a leading "/" counts as one component of its own; repeated and
// trailing separators and "." components are dropped. ".." stays as written.
template <class Part>
std::vector<Part> components(std::string_view path) {
  std::vector<Part> out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.emplace_back(path.substr(0, 1));
    i = 1;
  }
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = end + 1;
  }
  return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  return components<std::string_view>(path);
}

RelativeTo::RelativeTo(std::string_view base)
    : base_(base), parts_(components<std::string>(base)) {}

std::string RelativeTo::operator()(std::string_view path) const {
  if (is_absolute(path) != is_absolute(base_)) return std::string(path);

  const auto p = components<std::string_view>(path);
  const auto& b = parts_;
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

std::string relative_path(std::string_view path, std::string_view base) {
  return RelativeTo(base)(path);
}

bool same_path(std::string_view a, std::string_view b) {
  return components<std::string_view>(a) == components<std::string_view>(b);
}

namespace {

// `path` with the links at its end followed, also one whose file does not exist yet (which
// weakly_canonical leaves as it is, while a writer creates the file it names).
fs::path followed(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) break;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

}  // namespace

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path absolute_a = followed(fs::absolute(a, ea));
  const fs::path absolute_b = followed(fs::absolute(b, eb));
  if (ea || eb) return same_path(a.native(), b.native());
  // Both existing: the same inode, whatever the names (hard links too).
  if (fs::equivalent(absolute_a, absolute_b, ea) && !ea) return true;
  const auto ca = fs::weakly_canonical(absolute_a, ea);
  const auto cb = fs::weakly_canonical(absolute_b, eb);
  if (ea || eb) {
    return same_path(absolute_a.lexically_normal().native(),
                     absolute_b.lexically_normal().native());
  }
  return same_path(ca.native(), cb.native());
}

bool stays_below(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || !relative.has_filename()) return false;
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

std::string event_path(std::string_view image, std::string_view folder) {
  if (image == folder) return fs::path(image).filename().native();
  if (!folder.empty() && image.starts_with(folder)) {
    std::string_view rest = image.substr(folder.size());
    std::size_t skip = 0;
    while (skip < rest.size() && rest[skip] == '/') ++skip;
    // Only a cut at a component boundary is a relative path ("/a/bc" is not below "/a/b").
    if (skip > 0 || folder.back() == '/') return std::string(rest.substr(skip));
  }
  return std::string(image);
}

std::string checkpoint_key(std::string_view image, std::string_view folder) {
  // The path the results files write, from which an image's shard is computed too.
  return relative_path(image, folder);
}

std::string lower_extension(const std::filesystem::path& path) {
  const std::filesystem::path file_name = path.filename();
  const std::string& name = file_name.native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

Result<void> refuse_nul(std::string_view path, std::string_view what) {
  if (path.find('\0') == std::string_view::npos) return {};
  return fail(os_error(what, path, EINVAL));
}

}  // namespace veldari::util
