#include "opencv_yolov5/helpers.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "util/os_error.hpp"
#include "util/paths.hpp"

namespace veldari::opencv_yolov5 {
namespace fs = std::filesystem;

bool is_image_path(const fs::path& path) {
  const fs::path file_name = path.filename();
  const std::string& name = file_name.native();
  const auto dot = name.rfind('.');
  // No dot, a leading dot only (".png") or a trailing dot: no extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string ext = name.substr(dot + 1);
  if (ext.size() > 4) return false;
  // ASCII lower-casing is enough: no non-ASCII character lower-cases to a letter of
  // "jpg", "jpeg" or "png", so any extension with one can never match.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == "jpg" || ext == "jpeg" || ext == "png";
}

namespace {

util::Error cannot(std::string_view what, const fs::path& path, int err) {
  return util::Error(util::os_error("Cannot " + std::string(what), path, err));
}

// An entry whose target does not exist (a dangling or looping link, or one removed while
// the folder is walked) leads nowhere and is skipped rather than reported.
bool leads_nowhere(int err) { return err == ENOENT || err == ELOOP || err == ENOTDIR; }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

class Walker {
 public:
  // `skipped`: where the folders and entries below the top that cannot be read go; without
  // it the first one fails the walk.
  Walker(bool recursive, std::vector<std::string>* skipped)
      : recursive_(recursive), skipped_(skipped) {}

  // Lists the directory `dir` (whose identity is `st`) into `out`, depth-first.
  util::Result<void> walk(const fs::path& dir, const struct stat& st, bool top) {
    // Each directory is walked once, so links that lead back up cannot make the walk endless.
    if (!visited_.emplace(st.st_dev, st.st_ino).second) return {};

    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) return problem(cannot("list folder", dir, errno), top);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(handle.get());
      if (entry == nullptr) {
        if (errno != 0) return problem(cannot("list folder", dir, errno), top);
        return {};
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;

      fs::path child = dir / name;
      struct stat child_st {};
      if (::stat(child.c_str(), &child_st) != 0) {
        const int err = errno;
        if (leads_nowhere(err)) continue;
        if (auto r = problem(cannot("read", child, err), false); !r) return r;
        continue;
      }
      if (recursive_ && S_ISDIR(child_st.st_mode)) {
        if (auto r = walk(child, child_st, false); !r) return r;
      } else if (S_ISREG(child_st.st_mode) && is_image_path(child)) {
        out.push_back(std::move(child));
      }
    }
  }

  std::vector<fs::path> out;

 private:
  // A folder or entry that cannot be read: noted and passed over, or the walk's failure.
  util::Result<void> problem(util::Error error, bool top) {
    if (top || skipped_ == nullptr) return std::unexpected(std::move(error));
    skipped_->push_back(std::move(error.message));
    return {};
  }

  bool recursive_;
  std::vector<std::string>* skipped_;
  std::set<std::pair<dev_t, ino_t>> visited_;
};

util::Result<Discovery> walk_from(const fs::path& path, bool recursive, bool skip) {
  if (auto nul = util::refuse_nul(path.native()); !nul) return std::unexpected(nul.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(cannot("read", path, errno));
  Discovery found;
  if (S_ISREG(st.st_mode)) {
    if (is_image_path(path)) found.images.push_back(path);
    return found;
  }
  Walker walker(recursive, skip ? &found.skipped : nullptr);
  if (auto r = walker.walk(path, st, true); !r) return std::unexpected(std::move(r.error()));
  found.images = std::move(walker.out);
  return found;
}

}  // namespace

util::Result<void> check_listable(const fs::path& path) {
  if (auto nul = util::refuse_nul(path.native()); !nul) return std::unexpected(nul.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(cannot("read", path, errno));
  if (!S_ISDIR(st.st_mode)) return {};
  std::unique_ptr<DIR, DirCloser> handle(::opendir(path.c_str()));
  if (!handle) return std::unexpected(cannot("list folder", path, errno));
  errno = 0;
  if (::readdir(handle.get()) == nullptr && errno != 0) {
    return std::unexpected(cannot("list folder", path, errno));
  }
  return {};
}

util::Result<std::vector<fs::path>> enumerate_images(const fs::path& path, bool recursive) {
  auto found = walk_from(path, recursive, false);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->images);
}

util::Result<Discovery> discover_images(const fs::path& path, bool recursive) {
  return walk_from(path, recursive, true);
}

}  // namespace veldari::opencv_yolov5
