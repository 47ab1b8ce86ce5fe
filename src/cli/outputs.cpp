#include "cli/outputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "exports/source_photos.hpp"
#include "opencv_yolov5/helpers.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::cli {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) {
  return "\"" + util::to_valid_utf8(path.native()) + "\"";
}

std::string named(const NamedOutput& output) {
  return std::string(output.option) + " " + quoted(output.path);
}

// Creates and removes a file in `folder`; the errno of the failure, or 0.
int probe_folder(const fs::path& folder) {
  const std::string name = util::temp_file_name("veldari-detect-check");
  const fs::path probe = (folder.empty() ? fs::path(".") : folder) / name;
  int fd;
  do {
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return 0;
}

// `path` is `folder` or lies below it (both resolved already).
bool within(const fs::path& folder, const fs::path& path) {
  const auto [rest, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return rest == folder.end();
}

// An existing file that the run will take as one of its photos: below FOLDER (directly without
// recursion) or FOLDER itself, and a photo by its name, also when reached through a link.
bool is_photo_to_process(const fs::path& output, const PhotoSource& photos) {
  std::error_code ec;
  const fs::path file = fs::canonical(output, ec);
  if (ec || !fs::is_regular_file(file, ec) || !opencv_yolov5::is_image_path(file)) return false;
  const fs::path folder = fs::canonical(photos.folder, ec);
  if (ec) return false;
  if (file == folder) return true;
  if (!photos.recursive) return file.parent_path() == folder;
  return within(folder, file);
}

util::Result<void> check_file(const NamedOutput& output, const PhotoSource& photos) {
  struct stat st {};
  const bool exists = ::stat(output.path.c_str(), &st) == 0;
  // A checkpoint that exists is read first, and its reader refuses a folder or a pipe.
  if (exists && output.option == "--checkpoint" && !S_ISREG(st.st_mode)) return {};
  if (exists && is_photo_to_process(output.path, photos)) {
    return util::fail(std::string(output.option) + " " + exports::source_photo_text(output.path));
  }
  if (exists && S_ISDIR(st.st_mode)) {
    return util::fail(named(output) + " is a folder; give the name of a file");
  }
  // A terminal, a pipe or /dev/null is written as it is.
  if (exists && !S_ISREG(st.st_mode)) return {};
  const fs::path folder = output.path.parent_path();
  struct stat dir {};
  if (!folder.empty() && (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))) {
    return util::fail("The folder " + quoted(folder) + " of " + named(output) + " does not exist");
  }
  if (const int err = probe_folder(folder); err != 0) {
    // A folder that takes no new file, holding a file we may write: the writer writes it in
    // place.
    if (exists && (err == EACCES || err == EPERM) && ::access(output.path.c_str(), W_OK) == 0) {
      return {};
    }
    return util::fail(
        util::os_error("Cannot write " + std::string(output.option), output.path, err));
  }
  return {};
}

// A folder below FOLDER when its sub-folders are searched: the next run over FOLDER
// would take the copies written there for photos.
bool inside_searched_folder(const fs::path& output, const PhotoSource& photos) {
  if (!photos.recursive || photos.folder.empty()) return false;
  std::error_code ec;
  const fs::path folder = fs::canonical(photos.folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return false;
  const fs::path target = fs::weakly_canonical(output, ec);
  // FOLDER itself is the export's own refusal ("cannot be the same as the raw images folder").
  return !ec && target != folder && within(folder, target);
}

util::Result<void> check_folder(const NamedOutput& output, const PhotoSource& photos) {
  if (inside_searched_folder(output.path, photos)) {
    return util::fail(named(output) + " is inside " + quoted(fs::path(photos.folder)) +
                      ", whose sub-folders are searched: a later run would take its copies for "
                      "photos; choose a folder outside it, or run with --no-recursive");
  }
  // The export creates the folders that are missing: the nearest one that exists must take
  // new files.
  fs::path existing = output.path;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0) {
    const fs::path parent = existing.parent_path();
    if (parent == existing) break;                       // "/"
    existing = parent.empty() ? fs::path(".") : parent;  // a relative name: the working folder
  }
  if (::stat(existing.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return util::fail(
        util::os_error("Cannot write " + std::string(output.option), output.path, ENOTDIR));
  }
  if (const int err = probe_folder(existing); err != 0) {
    return util::fail(
        util::os_error("Cannot write " + std::string(output.option), output.path, err));
  }
  return {};
}

}  // namespace

std::vector<NamedOutput> requested_outputs(const Options& options) {
  std::vector<NamedOutput> out;
  const auto add = [&out](std::string_view option, const std::optional<fs::path>& path,
                          bool folder = false) {
    if (path) out.push_back({option, *path, folder});
  };
  add("--csv", options.csv);
  add("--json", options.json);
  add("--overview", options.overview);
  add("--md-json", options.md_json);
  add("--checkpoint", options.checkpoint);
  add("--image-dir", options.image_dir, true);
  return out;
}

std::optional<std::string> clashing_outputs(const std::vector<NamedOutput>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      if (util::same_file(outputs[i].path, outputs[j].path)) {
        std::string text = std::string(outputs[i].option) + " and " +
                           std::string(outputs[j].option) + " both name " + quoted(outputs[i].path);
        if (outputs[i].path != outputs[j].path) text += " (as " + quoted(outputs[j].path) + ")";
        return text + "; give each output a name of its own";
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> clashing_outputs(const Options& options) {
  return clashing_outputs(requested_outputs(options));
}

util::Result<void> check_outputs(const std::vector<NamedOutput>& outputs,
                                 const PhotoSource& photos) {
  for (const auto& output : outputs) {
    auto checked = output.folder ? check_folder(output, photos) : check_file(output, photos);
    if (!checked) return checked;
  }
  return {};
}

util::Result<void> check_outputs(const Options& options) {
  return check_outputs(requested_outputs(options), PhotoSource{options.folder, options.recursive});
}

}  // namespace veldari::cli
