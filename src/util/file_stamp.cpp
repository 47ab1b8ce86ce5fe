/*
 * Reads a regular file together with a stamp of the version read. read_regular_file opens once and
 * takes the checks, the stamp and the bytes from that one descriptor; read_stamped calls it with
 * the largest possible limit and keeps only the message of a failure. file_stamp examines a path
 * without opening it, and its result can be compared with a stamp taken earlier.
 */
#include "util/file_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "util/os_error.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::util {

namespace {

FileStamp stamp_from(const struct stat& st) {
  // Whole seconds and nanoseconds become one count: 5 s and 7 ns give 5,000,000,007.
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_from(st);
}

std::expected<StampedBytes, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                           std::uint64_t max_size) {
  // Reads errno when called, so it has to follow the failed call directly.
  const auto cannot = [&](const char* what) {
    return std::unexpected(ReadFailure{false, os_error(what, path, errno)});
  };
  const auto refuse = [&](std::string reason) {
    return std::unexpected(ReadFailure{true, std::move(reason)});
  };
  if (auto nul = refuse_nul(path.native(), "Cannot open"); !nul) return refuse(nul.error().message);
  // O_NONBLOCK: a pipe or device put in the file's place must not keep the open waiting; it
  // fails the regular-file check below. Reads of a regular file do not change with it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return cannot("Cannot open");
  // Closes fd on each return below, after the error text has taken errno.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return cannot("Cannot read");
  const std::string shown = to_valid_utf8(path.native());
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file: " + shown);
  if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    return refuse("larger than the " + std::to_string(max_size >> 20) +
                  " MiB a file may have here: " + shown);
  }
  StampedBytes out;
  // Taken before the first read, so it describes the file as it was when reading began.
  out.stamp = stamp_from(st);
  try {
    out.bytes.resize(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return refuse("file too large to read: " + shown);
  }
  std::size_t done = 0;
  while (done < out.bytes.size()) {
    const ssize_t n = ::read(fd, out.bytes.data() + done, out.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot("Cannot read");
    if (n == 0) break;  // the file shrank while being read
    done += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes left when the file ended early. Bytes added after the fstat are not read,
  // and the stamp keeps the size seen there.
  out.bytes.resize(done);
  return out;
}

Result<StampedBytes> read_stamped(const std::filesystem::path& path) {
  auto read = read_regular_file(path, UINT64_MAX);
  if (!read) return fail(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace veldari::util
