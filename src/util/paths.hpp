#pragma once
// Path rules shared by discovery, the run, the exports and the long-run tools: relative paths,
// comparing paths and files, and the checks made on a path where it enters the program.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace veldari::util {

// The components of a path: a leading "/" counts as one component of its own; repeated and
// trailing separators and "." components are dropped; ".." stays as written. Views into `path`.
std::vector<std::string_view> path_components(std::string_view path);

// `path` relative to the folder `base`, component by component, joined with "/". Repeated and
// trailing separators and "." components are ignored; ".." and links are not resolved. When no
// relative form exists (one path absolute and the other not, or a ".." in `base` that would
// have to be climbed out of) `path` is given back as it is.
std::string relative_path(std::string_view path, std::string_view base);

// The same for many paths against one folder, which is taken apart once.
class RelativeTo {
 public:
  explicit RelativeTo(std::string_view base);
  std::string operator()(std::string_view path) const;

 private:
  std::string base_;
  std::vector<std::string> parts_;
};

// True when the two paths have the same components (trailing/repeated separators and "."
// components ignored, no link resolution, case-sensitive).
bool same_path(std::string_view a, std::string_view b);

// True when the two paths name one file, existing or not: links and ".." are resolved as far
// as the file system allows, and the rest is compared component by component.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// True for a relative path that stays below the folder it is joined to: not empty, not
// absolute, naming a file, and without a ".." component.
bool stays_below(const std::filesystem::path& relative);

// The text of the progress event's `path`: `image` with the folder and the separators after it
// removed from the front (the file name when the run was given a single image); `image` as it
// is when it does not lie below the folder.
std::string event_path(std::string_view image, std::string_view folder);

// The key of an image in a checkpoint and of its shard: its relative path, as the results files
// write it.
std::string checkpoint_key(std::string_view image, std::string_view folder);

// The file name's extension without its dot, ASCII letters lower-cased ("JPG" and "Jpg" give
// "jpg"): what decides whether a file is a photo or a video. Empty for a name without a dot, with
// a leading dot only (".png") or with a trailing dot. Lower-casing ASCII alone is enough: no
// other character lower-cases to an ASCII letter.
std::string lower_extension(const std::filesystem::path& path);

// A path is handed to the system as a C string, which ends at the first NUL byte: a text with
// one would name another file than the one given. Fails with "{what} "{path}": Invalid argument".
Result<void> refuse_nul(std::string_view path, std::string_view what = "Cannot read");

}  // namespace veldari::util
