/*
 * Turns resource names into paths and finds the model file, working from three environment
 * variables and the location of the executable. Resources::resolve() sends the model's name to
 * find_model() and other names into the folder that resource_folder_for() picks. resolve_model()
 * sits above this: it takes the caller's file or asks the host, and turns a missing file into an
 * error. A Resources object keeps the environment and executable path it was built with, while the
 * file system is looked at anew on each lookup.
 */
#include "main/resources.hpp"

#include <cstdlib>
#include <system_error>

#include "megadetector/megadetector.hpp"
#include "util/executable.hpp"
#include "util/utf8.hpp"

namespace veldari::main {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so the lookup moves on instead of using an empty path. The
// value is copied because a later change to the environment may invalidate the pointer from
// getenv.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// /p/build/bin/tool gives /p/build/resources when that is a folder; /usr/bin/tool, with no
// /usr/resources, gives /usr/share/veldari-detector/resources. The second path is returned without
// a check that it exists.
fs::path resource_folder_for(const fs::path& executable) {
  const fs::path prefix = executable.parent_path().parent_path();
  fs::path build_tree = prefix / "resources";
  std::error_code ec;
  if (fs::is_directory(build_tree, ec)) return build_tree;
  return prefix / "share" / DATA_FOLDER_NAME / "resources";
}

// Normalising first folds the inner "..": "a/../../b" becomes "../b" and ends as b in the folder,
// while "a/b/../c" ends as a/c. The work is on the text alone, so symbolic links are not followed.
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
    // A name with a trailing slash ends in an empty part, and appending it would put the slash
    // back on the result.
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
  // With an error code, a file that cannot be examined is reported as not found instead of
  // throwing.
  std::error_code ec;
  if (!fs::exists(*file, ec))
    return util::fail(megadetector::model_not_found(util::path_text(*file)));
  return *file;
}

LookupEnvironment LookupEnvironment::current() {
  return {variable("VELDARI_MODEL"), variable("XDG_DATA_HOME"), variable("HOME")};
}

Resources::Resources(LookupEnvironment env, std::optional<fs::path> executable)
    : env_(std::move(env)), executable_(std::move(executable)) {}

Resources Resources::for_this_process() {
  return Resources(LookupEnvironment::current(), util::current_executable());
}

std::optional<fs::path> Resources::user_model_file() const {
  fs::path data_home;
  if (env_.xdg_data_home && fs::path(*env_.xdg_data_home).is_absolute()) {
    data_home = *env_.xdg_data_home;
  } else if (env_.home) {
    data_home = fs::path(*env_.home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return data_home / DATA_FOLDER_NAME / MODEL_FILE_NAME;
}

std::vector<ModelPlace> Resources::model_places() const {
  std::vector<ModelPlace> places;
  if (env_.veldari_model) places.push_back({"$VELDARI_MODEL", *env_.veldari_model});
  if (auto user = user_model_file()) places.push_back({"the user data folder", *user});
  if (executable_) {
    const fs::path prefix = executable_->parent_path().parent_path();
    places.push_back({"the installed resource folder",
                      prefix / "share" / DATA_FOLDER_NAME / "resources" / MODEL_FILE_NAME});
    places.push_back({"the build tree's resources", prefix / "resources" / MODEL_FILE_NAME});
  }
  return places;
}

std::optional<fs::path> Resources::find_model() const {
  // Returned without a check, so that resolve_model() names this very path when it is missing
  // rather than another copy being used silently.
  if (env_.veldari_model) return fs::path(*env_.veldari_model);
  for (const auto& place : model_places()) {
    if (is_file(place.file)) return place.file;
  }
  return std::nullopt;
}

std::optional<fs::path> Resources::resolve(std::string_view name) const {
  // Against an empty folder the result is the cleaned relative name, so the "../" form in
  // MODEL_RESOURCE and the bare file name both match MODEL_FILE_NAME below.
  const auto relative = resolve_resource_in("", name);
  if (!relative) return std::nullopt;
  if (*relative == MODEL_FILE_NAME) return find_model();
  if (!executable_) return std::nullopt;
  return resolve_resource_in(resource_folder_for(*executable_), name);
}

// Written out by hand, so a change to the order in model_places() has to be repeated here.
std::string model_lookup_text() {
  const std::string file = MODEL_FILE_NAME;
  const std::string data = DATA_FOLDER_NAME;
  return "Model lookup, the first found wins:\n"
         "  --model FILE                the file given\n"
         "  $VELDARI_MODEL              the file it names\n"
         "  $XDG_DATA_HOME/" +
         data + "/" + file +
         "\n"
         "                              the user data folder (XDG_DATA_HOME defaults to\n"
         "                              ~/.local/share)\n"
         "  PREFIX/share/" +
         data + "/resources/" + file +
         "\n"
         "                              the installed resource folder\n"
         "  BUILD/resources/" +
         file +
         "\n"
         "                              the build tree's resources\n";
}

std::string missing_model_text(const Resources& resources) {
  const auto user = resources.user_model_file();
  if (!user) return "No model file found: give --model FILE or set VELDARI_MODEL.";
  return "No model file found. Install it once with `veldari-detect install-model FILE`, which "
         "copies it to " +
         user->string() + ", or give --model FILE.";
}

}  // namespace veldari::main
