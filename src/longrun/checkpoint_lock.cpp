#include "longrun/checkpoint_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace veldari::longrun {

namespace fs = std::filesystem;

namespace {

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// "process 4242, veldari-detect" (on this machine) or "process 4242 on node7" (another, where
// the checkpoint is on a shared file system): what the lock file says of its holder.
std::string holder_text(const fs::path& lock_file) {
  // The holder writes its name just after taking the lock: give it a moment.
  std::string pid;
  std::string host;
  for (int i = 0; i < 20; ++i) {
    std::ifstream in(lock_file);
    if (in >> pid && std::getline(in >> std::ws, host)) break;
    pid.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
    return "its process is not named";
  }
  std::string text = "process " + pid;
  if (host != host_name()) return text + " on " + util::to_valid_utf8(host);
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string program;
  if (std::getline(comm, program) && !program.empty()) text += ", " + util::to_valid_utf8(program);
  return text;
}

bool same_file(int fd, const fs::path& path) {
  struct stat open_one {};
  struct stat named {};
  return ::fstat(fd, &open_one) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

}  // namespace

fs::path CheckpointLock::file_of(const fs::path& checkpoint) {
  fs::path file = checkpoint;
  file += ".lock";
  return file;
}

util::Result<CheckpointLock> CheckpointLock::take(const fs::path& checkpoint) {
  const fs::path file = file_of(checkpoint);
  const std::string shown = util::to_valid_utf8(checkpoint.native());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path locked = file;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      // A folder this run cannot write to: the checkpoint itself carries the lock (unnamed).
      locked = checkpoint;
      fd = ::open(checkpoint.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    // No folder for the checkpoint: the checkpoint's own write says so.
    if (fd < 0 && errno == ENOENT) return CheckpointLock();
    if (fd < 0) return util::fail(util::os_error("Cannot lock the checkpoint", file, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err != EWOULDBLOCK) {
        return util::fail(util::os_error("Cannot lock the checkpoint", locked, err));
      }
      return util::fail("The checkpoint " + shown + " is in use by another run (" +
                        (locked == file ? holder_text(file) : "its process is not named") +
                        "): two runs cannot share a checkpoint; let that one end, or give this "
                        "run a checkpoint of its own");
    }
    if (!same_file(fd, locked)) {
      // Removed (or replaced) by its last holder after this run opened it: take the new one.
      ::close(fd);
      continue;
    }
    CheckpointLock lock;
    lock.fd_ = fd;
    if (locked == file) {
      lock.file_ = file;
      const std::string holder = std::to_string(::getpid()) + "\n" + host_name() + "\n";
      // Held all the same when this fails; a refused run then cannot name this one.
      const bool named = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, holder.data(), holder.size(), 0) ==
                                                        static_cast<ssize_t>(holder.size());
      static_cast<void>(named);
    }
    return lock;
  }
  return util::fail("Cannot lock the checkpoint " + shown + ": its lock file keeps being replaced");
}

CheckpointLock::CheckpointLock(CheckpointLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)) {}

CheckpointLock& CheckpointLock::operator=(CheckpointLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
  }
  return *this;
}

CheckpointLock::~CheckpointLock() { release(); }

void CheckpointLock::release() {
  if (fd_ < 0) return;
  // Removed while still held: a run that opened it meanwhile finds, once it has the lock, that
  // the name is gone, and makes a new one.
  if (!file_.empty()) ::unlink(file_.c_str());
  ::close(fd_);  // the lock goes with the descriptor
  fd_ = -1;
  file_.clear();
}

}  // namespace veldari::longrun
