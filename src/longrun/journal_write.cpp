#include "longrun/journal_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "longrun/journal_compaction.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"

namespace veldari::longrun {

util::Error cannot_write_checkpoint(const std::filesystem::path& file, std::string_view reason) {
  return util::Error("Cannot write checkpoint " + file.string() + ": " + std::string(reason));
}

util::Result<std::uint64_t> save_checkpoint(const Checkpoint& checkpoint,
                                            const std::filesystem::path& file) {
  std::string text;
  // Writing, not reading: nlohmann's writer and string growth report failure only by throwing.
  try {
    text = checkpoint_text(checkpoint);
  } catch (const std::exception& e) {
    return std::unexpected(cannot_write_checkpoint(file, e.what()));
  }
  if (auto written = util::write_file_atomic(file, text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return text.size();
}

util::Result<void> append_to_checkpoint(const std::filesystem::path& file, std::string_view lines) {
  const auto cannot = [&file](int error) {
    return std::unexpected(cannot_write_checkpoint(file, util::os_reason(error)));
  };
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return cannot(errno);
  while (!lines.empty()) {
    const ssize_t n = ::write(fd, lines.data(), lines.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return cannot(error);
    }
    lines.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return cannot(error);
  }
  if (::close(fd) != 0) return cannot(errno);
  return {};
}

util::Result<void> cut_checkpoint(const std::filesystem::path& file, std::uint64_t bytes) {
  std::error_code ec;
  std::filesystem::resize_file(file, bytes, ec);
  if (ec) return std::unexpected(cannot_write_checkpoint(file, ec.message()));
  return {};
}

}  // namespace veldari::longrun
