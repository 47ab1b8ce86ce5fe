#include "util/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "util/os_error.hpp"
#include "util/paths.hpp"

namespace veldari::util {
namespace {

namespace fs = std::filesystem;

// How much of the target's name a temporary name keeps (within NAME_MAX with its suffix).
constexpr std::size_t TEMP_NAME_KEPT = 180;

std::string message(std::string_view what, const fs::path& target, int err) {
  return os_error(what, target, err);
}

fs::path temp_name(const fs::path& final_path, unsigned attempt) {
  return final_path.parent_path() / temp_file_name(final_path.filename().native(), attempt);
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A whole number of decimal digits, or -1.
long long pid_of(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return -1;
  long long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool is_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// The process id in a temporary name made by temp_file_name for `name`
// (".NAME.tmp-PID-HEX-HEX"), or -1 for any other name.
long long temp_owner(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name.substr(0, TEMP_NAME_KEPT)) + ".tmp-";
  if (!entry.starts_with(prefix)) return -1;
  entry.remove_prefix(prefix.size());
  const auto first = entry.find('-');
  const auto second = first == std::string_view::npos ? first : entry.find('-', first + 1);
  if (second == std::string_view::npos) return -1;
  if (!is_hex(entry.substr(first + 1, second - first - 1)) || !is_hex(entry.substr(second + 1))) {
    return -1;
  }
  return pid_of(entry.substr(0, first));
}

// The temporaries a writer of `final_path` left when it was killed before it could remove them
// (kill -9, a power cut): those of this writer's own pattern whose process no longer runs.
// Another process's (running) or this one's (another writer of the same file) are left alone.
void remove_stale_temporaries(const fs::path& final_path) {
  const fs::path folder =
      final_path.parent_path().empty() ? fs::path(".") : final_path.parent_path();
  const int dir_fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  const std::string name = final_path.filename().native();
  while (const dirent* entry = ::readdir(dir)) {
    const long long pid = temp_owner(entry->d_name, name);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

void sync_folder(const fs::path& dir) {
  const int fd = open_retrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    (void)::fsync(fd);  // best effort: the data itself is already synced
    ::close(fd);
  }
}

// Writes every byte of the blocks in order; returns 0 or the errno of the first failure.
int write_blocks(int fd, std::vector<iovec> iov) {
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, 64));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

std::string temp_file_name(std::string_view name, unsigned attempt) {
  static std::atomic<unsigned long long> counter{0};
  std::string out = ".";
  out += name.substr(0, TEMP_NAME_KEPT);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%llx-%x", static_cast<long>(::getpid()),
                counter.fetch_add(1) ^ static_cast<unsigned long long>(now), attempt);
  return out + suffix;
}

// Full buffers go into `queued`; the writer thread writes them in order and puts them back
// into `spare`. The writer is woken once a batch has gathered (or the producer runs out of
// spare buffers, or the file is finished), so a handover rarely costs a system call.
struct AtomicFile::Pipeline {
  // 1 MiB in flight: the kernel's copy stalls now and then for a millisecond or so (page
  // allocation, starting writeback), and with less slack the producer would wait each time.
  static constexpr std::size_t block_count = 128;
  static constexpr std::size_t batch = 32;

  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  int fd;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable freed;
  std::deque<Block> queued;
  std::vector<std::unique_ptr<char[]>> spare;
  bool closing = false;
  int error = 0;
  std::thread thread;
  off_t written = 0;       // bytes written by this thread
  off_t writeback_to = 0;  // end of the range handed to the disk so far

  // Asks the kernel to start putting what is written on disk, a few MiB at a time, so that the
  // final fsync has only the tail left to wait for. Only a hint: failures are ignored.
  void start_writeback(std::size_t bytes) {
    written += static_cast<off_t>(bytes);
#ifdef __linux__
    constexpr off_t step = 4 * 1024 * 1024;
    if (written - writeback_to >= step) {
      (void)::sync_file_range(fd, writeback_to, written - writeback_to, SYNC_FILE_RANGE_WRITE);
      writeback_to = written;
    }
#endif
  }

  Pipeline(int file, std::size_t block_size) : fd(file) {
    for (std::size_t i = 1; i < block_count; ++i) {
      spare.push_back(std::make_unique<char[]>(block_size));
    }
    thread = std::thread([this] { run(); });
  }

  // Queues `data` (of `size` bytes) and returns an empty buffer to go on with.
  std::unique_ptr<char[]> hand_over(std::unique_ptr<char[]> data, std::size_t size, int& err) {
    std::unique_lock lock(mutex);
    queued.push_back({std::move(data), size});
    if (queued.size() >= batch) work.notify_one();
    while (spare.empty()) {
      work.notify_one();
      freed.wait(lock);
    }
    auto block = std::move(spare.back());
    spare.pop_back();
    err = error;
    return block;
  }

  // Waits until everything queued is written; returns 0 or the first write error.
  int finish() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    work.notify_one();
    thread.join();
    return error;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return !queued.empty() || closing; });
      if (queued.empty()) return;  // closing, and all written
      std::deque<Block> batch_blocks;
      batch_blocks.swap(queued);
      const bool write = error == 0;
      lock.unlock();
      int err = 0;
      if (write) {
        std::vector<iovec> iov;
        iov.reserve(batch_blocks.size());
        for (auto& b : batch_blocks) iov.push_back({b.data.get(), b.size});
        std::size_t bytes = 0;
        for (const auto& v : iov) bytes += v.iov_len;
        err = write_blocks(fd, std::move(iov));
        if (err == 0) start_writeback(bytes);
      }
      lock.lock();
      if (err != 0 && error == 0) error = err;  // later blocks are dropped
      for (auto& b : batch_blocks) spare.push_back(std::move(b.data));
      freed.notify_one();
    }
  }
};

Result<AtomicFile> AtomicFile::create(const fs::path& target, std::size_t buffer_size) {
  AtomicFile f;
  f.target_ = target;
  f.final_ = target;
  if (target.empty()) return fail(message("Cannot create", target, ENOENT));
  if (auto nul = refuse_nul(target.native(), "Cannot create"); !nul) {
    return std::unexpected(nul.error());
  }

  struct stat st {};
  bool exists = false;
  if (::stat(target.c_str(), &st) == 0) {
    exists = true;
  } else if (errno != ENOENT) {
    return fail(message("Cannot create", target, errno));
  }

  bool in_place = false;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return fail(message("Cannot create", target, EISDIR));
    // A terminal, pipe or device (also through a link such as /dev/stdout) is written as is.
    in_place = !S_ISREG(st.st_mode);
  }

  // Replace the file a link points to, not the link itself (a dangling link: the file it names).
  struct stat lst {};
  if (!in_place && ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) f.final_ = std::move(resolved);
  }

  if (exists && !in_place) {
    // Renaming would replace even a file we may not write; refuse as opening it would.
    const int probe = open_retrying(f.final_.c_str(), O_WRONLY | O_NONBLOCK);
    if (probe < 0) return fail(message("Cannot write", target, errno));
    ::close(probe);
  }

  if (!in_place) {
    remove_stale_temporaries(f.final_);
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
      // Keep the replaced file's owner and permissions where we may (best effort).
      std::ignore = ::fchown(f.fd_, st.st_uid, st.st_gid);
      (void)::fchmod(f.fd_, st.st_mode & 0777);
    }
  }

  if (in_place) {
    f.fd_ = open_retrying(f.final_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (f.fd_ < 0) return fail(message("Cannot create", target, errno));
  }

  f.capacity_ = std::max(buffer_size, min_buffer_size);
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
      committed_(std::exchange(o.committed_, true)),
      written_(std::exchange(o.written_, 0)),
      pipeline_(std::move(o.pipeline_)) {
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
    written_ = std::exchange(o.written_, 0);
    pipeline_ = std::move(o.pipeline_);
  }
  return *this;
}

AtomicFile::~AtomicFile() {
  if (!committed_) discard();
}

void AtomicFile::discard() noexcept {
  if (pipeline_) {
    pipeline_->finish();
    pipeline_.reset();
  }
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

void AtomicFile::drain() {
  const std::size_t size = std::exchange(used_, 0);
  // After a failure the bytes are dropped; commit reports the error.
  if (size == 0 || !error_.empty() || fd_ < 0) return;
  written_ += size;
  if (!pipeline_ && written_ > background_threshold) {
    try {
      pipeline_ = std::make_unique<Pipeline>(fd_, capacity_);
    } catch (const std::system_error&) {
      // No thread to be had: go on writing from this one.
    }
  }
  if (pipeline_) {
    int err = 0;
    buffer_ = pipeline_->hand_over(std::move(buffer_), size, err);
    if (err != 0) fail_with("Cannot write", err);
    return;
  }
  if (const int err = write_blocks(fd_, {iovec{buffer_.get(), size}}); err != 0) {
    fail_with("Cannot write", err);
  }
}

void AtomicFile::finish_writes() {
  drain();
  if (pipeline_) {
    const int err = pipeline_->finish();
    pipeline_.reset();
    if (err != 0) fail_with("Cannot write", err);
  }
}

void AtomicFile::write_slow(std::string_view bytes) {
  while (!bytes.empty()) {
    if (used_ == capacity_) drain();
    const std::size_t n = std::min(capacity_ - used_, bytes.size());
    std::memcpy(buffer_.get() + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
  }
}

Result<void> AtomicFile::commit() {
  if (committed_) return fail(message("Cannot write", target_, EBADF));
  finish_writes();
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
