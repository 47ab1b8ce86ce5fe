#pragma once
// The one sentence form of an operating-system failure on a path.

#include <filesystem>
#include <string>
#include <string_view>

namespace veldari::util {

// `{what} "{path}": {reason}`, e.g. `Cannot list folder "/data/cam1": Permission denied`. The
// path is shown with ill-formed UTF-8 replaced; the reason is the system's text for `err`.
std::string os_error(std::string_view what, std::string_view path, int err);
inline std::string os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return os_error(what, std::string_view(path.native()), err);
}
inline std::string os_error(std::string_view what, const std::string& path, int err) {
  return os_error(what, std::string_view(path), err);
}
inline std::string os_error(std::string_view what, const char* path, int err) {
  return os_error(what, std::string_view(path), err);
}

// The system's text for `err` alone ("No space left on device").
std::string os_reason(int err);

}  // namespace veldari::util
