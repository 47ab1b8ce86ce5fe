#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "util/utf8.hpp"

namespace veldari::util {
namespace {

namespace fs = std::filesystem;

std::string reason(int err) { return std::system_category().message(err); }

std::string message(std::string_view what, const fs::path& target, int err) {
  std::string m(what);
  m += " \"";
  m += to_valid_utf8(target.native());
  m += "\": ";
  m += reason(err);
  return m;
}

// A name for the temporary file that no other writer picks: the target's name (shortened so
// the result stays within NAME_MAX), the process id and a counter.
fs::path temp_name(const fs::path& final_path, unsigned attempt) {
  static std::atomic<unsigned long long> counter{0};
  std::string name = final_path.filename().native();
  if (name.size() > 180) name.resize(180);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%llx-%x", static_cast<long>(::getpid()),
                counter.fetch_add(1) ^ static_cast<unsigned long long>(now), attempt);
  fs::path dir = final_path.parent_path();
  return dir / ("." + name + suffix);
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void sync_folder(const fs::path& dir) {
  const int fd = open_retrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    (void)::fsync(fd);  // best effort: the data itself is already synced
    ::close(fd);
  }
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const fs::path& target, std::size_t buffer_size) {
  AtomicFile f;
  f.target_ = target;
  f.final_ = target;
  if (target.empty()) return fail(message("Cannot create", target, ENOENT));

  // Replace the file a link points to, not the link itself.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) f.final_ = std::move(resolved);
  }

  bool exists = false;
  if (::stat(f.final_.c_str(), &st) == 0) {
    exists = true;
  } else if (errno != ENOENT) {
    return fail(message("Cannot create", target, errno));
  }

  bool in_place = false;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return fail(message("Cannot create", target, EISDIR));
    in_place = !S_ISREG(st.st_mode);
    if (!in_place) {
      // Renaming would replace even a file we may not write; refuse as opening it would.
      const int probe = open_retrying(f.final_.c_str(), O_WRONLY | O_NONBLOCK);
      if (probe < 0) return fail(message("Cannot write", target, errno));
      ::close(probe);
    }
  }

  if (!in_place) {
    int err = 0;
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
      fs::path temp = temp_name(f.final_, attempt);
      const int fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) {
        f.fd_ = fd;
        f.temp_ = std::move(temp);
        break;
      }
      err = errno;
      if (err != EEXIST) break;
    }
    if (f.fd_ < 0) {
      // A folder we may not create files in, holding a file we may write: write that file.
      if (exists && (err == EACCES || err == EPERM)) {
        in_place = true;
      } else {
        return fail(message("Cannot create", target, err));
      }
    } else if (exists) {
      (void)::fchmod(f.fd_, st.st_mode & 07777);  // keep the replaced file's permissions
    }
  }

  if (in_place) {
    f.fd_ = open_retrying(f.final_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (f.fd_ < 0) return fail(message("Cannot create", target, errno));
  }

  f.capacity_ = buffer_size == 0 ? default_buffer_size : buffer_size;
  f.buffer_ = std::make_unique<char[]>(f.capacity_);
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : target_(std::move(o.target_)),
      final_(std::move(o.final_)),
      temp_(std::move(o.temp_)),
      fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      capacity_(std::exchange(o.capacity_, 0)),
      used_(std::exchange(o.used_, 0)),
      error_(std::move(o.error_)),
      committed_(std::exchange(o.committed_, true)) {
  o.temp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    if (!committed_) discard();
    target_ = std::move(o.target_);
    final_ = std::move(o.final_);
    temp_ = std::move(o.temp_);
    o.temp_.clear();
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    capacity_ = std::exchange(o.capacity_, 0);
    used_ = std::exchange(o.used_, 0);
    error_ = std::move(o.error_);
    committed_ = std::exchange(o.committed_, true);
  }
  return *this;
}

AtomicFile::~AtomicFile() {
  if (!committed_) discard();
}

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

void AtomicFile::fail_with(std::string_view what, int err) {
  if (error_.empty()) error_ = message(what, target_, err);
}

void AtomicFile::write_out(const char* data, std::size_t size) {
  while (size > 0 && error_.empty()) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with("Cannot write", errno);
      return;
    }
    if (n == 0) {
      fail_with("Cannot write", EIO);
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void AtomicFile::drain() {
  if (used_ > 0 && error_.empty() && fd_ >= 0) write_out(buffer_.get(), used_);
  used_ = 0;  // after a failure the bytes are dropped; commit reports the error
}

void AtomicFile::write_slow(std::string_view bytes) {
  if (used_ > 0) {
    const std::size_t room = capacity_ - used_;
    std::memcpy(buffer_.get() + used_, bytes.data(), room);
    used_ += room;
    bytes.remove_prefix(room);
    drain();
  }
  if (bytes.size() >= capacity_) {
    if (error_.empty() && fd_ >= 0) write_out(bytes.data(), bytes.size());
    return;
  }
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
}

Result<void> AtomicFile::commit() {
  if (committed_) return fail(message("Cannot write", target_, EBADF));
  drain();
  if (error_.empty()) {
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
      // EINVAL and friends: a terminal or pipe, nothing to sync.
      fail_with("Cannot write", errno);
    }
  }
  if (error_.empty()) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) fail_with("Cannot write", errno);
  }
  if (error_.empty() && !temp_.empty()) {
    if (::rename(temp_.c_str(), final_.c_str()) != 0) {
      fail_with("Cannot replace", errno);
    } else {
      temp_.clear();
      sync_folder(final_.parent_path());
    }
  }
  if (!error_.empty()) {
    discard();
    committed_ = true;
    return fail(error_);
  }
  committed_ = true;
  return {};
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes) {
  auto file = AtomicFile::create(target);
  if (!file) return std::unexpected(file.error());
  file->write(bytes);
  return file->commit();
}

}  // namespace veldari::util
