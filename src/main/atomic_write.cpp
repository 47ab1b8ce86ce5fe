#include "main/atomic_write.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace veldari::longrun {
namespace {

std::string os_reason(int err) { return std::strerror(err); }

// Writes all of `content` to `fd`, retrying after interrupted or short writes.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename itself durable; a folder that cannot be opened or synced (some network
// file systems) does not make the write fail, since the file is already in place.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

util::Result<void> write_file_atomically(const std::filesystem::path& target,
                                         std::string_view content) {
  const std::filesystem::path folder = target.parent_path();
  // A name of its own per process and call, created exclusively, with the usual mode (0666
  // less the umask) that the file would have had if written in place.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = (folder / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                      std::to_string(counter++) + ".tmp"))
               .string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return util::fail("Cannot write " + target.string() + ": " + os_reason(errno));
  }

  const bool written = write_all(fd, content) && ::fsync(fd) == 0;
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temp.c_str());
    return util::fail("Cannot write " + target.string() + ": " +
                      os_reason(written ? errno : write_errno));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return util::fail("Cannot write " + target.string() + ": " + os_reason(err));
  }
  sync_folder(folder);
  return {};
}

}  // namespace veldari::longrun
