#include "main/resources.hpp"

#include <system_error>

#include "megadetector/megadetector.hpp"
#include "util/utf8.hpp"

namespace veldari::app {

namespace fs = std::filesystem;

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

fs::path resource_folder_for(const fs::path& executable) {
  const fs::path prefix = executable.parent_path().parent_path();
  fs::path build_tree = prefix / "resources";
  std::error_code ec;
  if (fs::is_directory(build_tree, ec)) return build_tree;
  return prefix / "share" / "veldari-detector" / "resources";
}

std::optional<fs::path> resolve_resource_in(const fs::path& folder, std::string_view name) {
  const fs::path relative = fs::path(name).lexically_normal();
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  fs::path out = folder;
  bool leading = true;
  for (const auto& part : relative) {
    if (part == "..") {
      if (leading) continue;
      return std::nullopt;  // lexically_normal leaves ".." only at the front
    }
    leading = false;
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  if (leading) return std::nullopt;  // nothing but ".." components
  return out;
}

util::Result<fs::path> resolve_model(const std::optional<fs::path>& explicit_file, Host& host) {
  std::optional<fs::path> file = explicit_file;
  if (!file) file = host.resolve_resource(MODEL_RESOURCE);
  if (!file) return util::fail(megadetector::model_not_found(MODEL_RESOURCE));
  std::error_code ec;
  if (!fs::exists(*file, ec)) return util::fail(megadetector::model_not_found(util::path_text(*file)));
  return *file;
}

}  // namespace veldari::app
