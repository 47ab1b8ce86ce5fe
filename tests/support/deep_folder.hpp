#pragma once
// A chain of folders whose full path is longer than the system takes (PATH_MAX, 4096 bytes on
// Linux), made one level at a time from the folder above: whatever lies at its end cannot be
// reached by its path, whoever runs the test.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace veldari::test {

// Makes the chain below `root` and gives its full path.
inline std::filesystem::path make_too_deep(const std::filesystem::path& root) {
  const std::string name(200, 'd');
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::filesystem::path path = root;
  while (dir >= 0 && path.native().size() <= 4200) {
    ::mkdirat(dir, name.c_str(), 0755);
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(dir);
    dir = next;
    path /= name;
  }
  if (dir >= 0) ::close(dir);
  return path;
}

}  // namespace veldari::test
