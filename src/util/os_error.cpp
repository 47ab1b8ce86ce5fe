/*
 * Turns a system error number into text, alone or after an action and a quoted path, as in open
 * "a.txt": reason.
 */
#include "util/os_error.hpp"

#include <system_error>

#include "util/utf8.hpp"

namespace veldari::util {

std::string os_reason(int err) { return std::system_category().message(err); }

std::string os_error(std::string_view what, std::string_view path, int err) {
  std::string m(what);
  m += " \"";
  m += to_valid_utf8(path);
  m += "\": ";
  m += os_reason(err);
  return m;
}

}  // namespace veldari::util
