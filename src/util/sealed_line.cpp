/*
 * Sealing and checking share one layout: the body, the key, sixteen digits, a quote and a brace.
 * The sum covers the body alone, so checking hashes whatever precedes the fixed-length tail.
 * Appending never looks at what the bytes say.
 */
#include "util/sealed_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/fnv1a.hpp"
#include "util/os_error.hpp"

namespace veldari::util {

std::string sealed_line(std::string body) {
  const std::string sum = hex_64(fnv1a_64(body));
  body += CHECKSUM_KEY;
  body += sum;
  body += "\"}\n";
  return body;
}

bool checksum_matches(std::string_view line) {
  // At least one body byte is required; this also keeps the subtraction below from wrapping.
  if (line.size() < CHECKSUM_TAIL + 1) return false;
  const std::string_view tail = line.substr(line.size() - CHECKSUM_TAIL);
  if (!tail.starts_with(CHECKSUM_KEY) || !tail.ends_with("\"}")) return false;
  const std::string_view body = line.substr(0, line.size() - CHECKSUM_TAIL);
  return tail.substr(CHECKSUM_KEY.size(), 16) == hex_64(fnv1a_64(body));
}

Result<void> append_synced(const std::filesystem::path& file, std::string_view bytes) {
  // Without O_CREAT a missing file is an error, not a new journal.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail(os_reason(errno));
  // The error is passed in by value because close may overwrite errno.
  const auto failed = [fd](int error) {
    ::close(fd);
    return fail(os_reason(error));
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    // A short write goes on with the bytes left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) return fail(os_reason(errno));
  return {};
}

}  // namespace veldari::util
