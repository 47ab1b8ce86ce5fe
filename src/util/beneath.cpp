/*
 * Creates and replaces files below one open folder, working from descriptors instead of whole
 * paths. open() makes the root and keeps its descriptor; existing() and write() start there and
 * walk a relative path one component at a time, each folder opened relative to the one above.
 * Descriptor holds the folder or file in use, so early returns close it. write() ends in the
 * target's own folder with temporary file, bytes, close and rename, in that order, because the
 * rename is what makes the new content visible.
 */
#include "util/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::util {
namespace {

namespace fs = std::filesystem;

// Sole owner of a descriptor, with -1 for none; a moved-from object holds -1, so no number is
// closed twice.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now; false when the close reports a late write error.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

int retry(auto call) {
  int r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

std::string shown(const fs::path& relative) { return to_valid_utf8(relative.generic_string()); }

// The reason for a failed step at `relative`: a link in the way is named as such, anything
// else is the system's own text.
std::string reason_at(int dir, const std::string& name, const fs::path& relative, int err) {
  struct stat st {};
  // These codes can come from a link or from an ordinary file, so the entry itself is examined
  // without following it. `err` is a copy, so fstatat changing errno does not matter.
  if ((err == ELOOP || err == ENOTDIR || err == EEXIST) &&
      ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return "\"" + shown(relative) + "\" is a symbolic link, which the export does not follow";
  }
  return os_reason(err);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, int& err) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    // A write may take fewer bytes than offered: 10 offered and 4 taken leaves the last 6 for the
    // next round.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

Result<FolderBeneath> FolderBeneath::open(const fs::path& root) {
  if (auto nul = refuse_nul(root.native(), "Cannot create the export folder"); !nul) {
    return std::unexpected(nul.error());
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  const int fd = retry([&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    // An error from creating the folders is reported ahead of errno, since it explains why the
    // open failed; it is ignored when the open succeeds.
    return fail(os_error("Cannot create the export folder", root, ec ? ec.value() : errno));
  }
  return FolderBeneath(root, fd);
}

FolderBeneath::FolderBeneath(FolderBeneath&& other) noexcept
    : root_(std::move(other.root_)), fd_(std::exchange(other.fd_, -1)) {}

FolderBeneath::~FolderBeneath() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileId> FolderBeneath::existing(const fs::path& relative) const {
  if (!stays_below(relative)) return std::nullopt;
  Descriptor owned;
  int dir = fd_;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    const std::string name = it->native();
    if (name.empty() || name == ".") continue;
    struct stat st {};
    if (std::next(it) == relative.end()) {
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      return FileId{st.st_dev, st.st_ino};
    }
    Descriptor next(retry([&] {
      return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (next.get() < 0) return std::nullopt;
    // Closes the folder above, which is no longer needed once its child is open. On the first
    // round `owned` is empty, so fd_ stays open for later calls.
    owned = std::move(next);
    dir = owned.get();
  }
  return std::nullopt;
}

Result<void> FolderBeneath::write(const fs::path& relative,
                                  std::span<const std::uint8_t> bytes) const {
  if (!stays_below(relative)) {
    return fail("\"" + shown(relative) + "\" would lie outside the export folder");
  }
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") parts.push_back(part.native());
  }
  if (parts.empty()) return fail("\"" + shown(relative) + "\" names no file");

  // Down the folders, each opened from the one above and never through a link.
  Descriptor owned;
  int dir = fd_;
  fs::path so_far;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    so_far /= name;
    // An existing entry is accepted here whatever its type; the openat below refuses it unless it
    // is a real folder.
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(reason_at(dir, name, so_far, errno));
    }
    Descriptor next(retry([&] {
      return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (next.get() < 0) return fail(reason_at(dir, name, so_far, errno));
    owned = std::move(next);
    dir = owned.get();
  }

  const std::string& name = parts.back();
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(reason_at(dir, name, relative, ELOOP));
    if (S_ISDIR(st.st_mode)) return fail(os_reason(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("\"" + shown(relative) + "\" is not a regular file");
  }

  std::string temp;
  Descriptor file;
  int err = 0;
  // Attempts 0 to 15 each ask for a name; O_EXCL turns a taken one into EEXIST, the only error
  // that leads to another try.
  for (unsigned attempt = 0; attempt < 16 && file.get() < 0; ++attempt) {
    temp = temp_file_name(name, attempt);
    file = Descriptor(retry([&] {
      return ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    }));
    if (file.get() < 0) err = errno;
    if (file.get() < 0 && err != EEXIST) break;
  }
  if (file.get() < 0) return fail(os_reason(err));
  // Left at EEXIST by a skipped name, err would make the test below discard a complete file.
  err = 0;

  const bool written = write_all(file.get(), bytes, err);
  if (written && !file.close()) err = errno;
  if (!written || err != 0 || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    // Only a failed rename arrives with err still 0; its errno is saved before the unlink can
    // overwrite it.
    if (err == 0) err = errno;
    file.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return fail(os_reason(err));
  }
  return {};
}

}  // namespace veldari::util
