#include "detect_worker/worker_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/os_error.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace veldari::detect_worker {

namespace y = opencv_yolov5;

namespace {

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_made = false;
  bool actions_made = false;
  ~SpawnSetup() {
    if (attr_made) posix_spawnattr_destroy(&attr);
    if (actions_made) posix_spawn_file_actions_destroy(&actions);
  }
};

// Makes the worker's start: the socket as standard input, standard output to /dev/null, no other
// descriptor of ours, the usual dispositions of the signals we change, and SIGINT and SIGTERM
// blocked: a Ctrl-C to the process group while the worker starts stays pending until the
// worker ignores it (which discards it), instead of killing a worker that is loading.
int prepare(SpawnSetup& s, int child_end) {
  if (int e = posix_spawnattr_init(&s.attr)) return e;
  s.attr_made = true;
  if (int e = posix_spawn_file_actions_init(&s.actions)) return e;
  s.actions_made = true;
  sigset_t blocked, reset;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigemptyset(&reset);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&reset, sig);
  }
  if (int e = posix_spawnattr_setsigmask(&s.attr, &blocked)) return e;
  if (int e = posix_spawnattr_setsigdefault(&s.attr, &reset)) return e;
  if (int e = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) {
    return e;
  }
  if (int e = posix_spawn_file_actions_adddup2(&s.actions, child_end, 0)) return e;
  if (int e = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0)) return e;
  return posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
}

}  // namespace

std::string ending_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "was killed by signal " + std::to_string(sig) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
  }
  return "ended (wait status " + std::to_string(status) + ")";
}

WorkerProcess::WorkerProcess(pid_t pid, int fd, cv::Size input_size)
    : pid_(pid), fd_(fd), input_size_(input_size) {}

util::Result<std::unique_ptr<WorkerProcess>> WorkerProcess::start(
    const std::filesystem::path& executable, const Hello& hello, cv::Size input_size) {
  const std::string program = util::path_text(executable);
  const auto cannot_start = [&](int err) {
    return util::fail("Cannot start the detector process " + program + ": " + util::os_reason(err));
  };
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return cannot_start(errno);
  SpawnSetup setup;
  if (int e = prepare(setup, ends[1])) {
    ::close(ends[0]);
    ::close(ends[1]);
    return cannot_start(e);
  }
  const std::string parent = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>("--parent"),
                  const_cast<char*>(parent.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attr, argv, environ);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    return cannot_start(spawned);
  }
  std::unique_ptr<WorkerProcess> worker(new WorkerProcess(pid, ends[0], input_size));

  if (auto sent = write_hello(worker->fd_, hello); !sent) {
    return std::unexpected(worker->lose("while it loaded the model", false));
  }
  util::Result<cv::Size> ready = cv::Size();
  auto end = read_ready(worker->fd_, ready);
  if (!end) {
    return std::unexpected(worker->lose("while it loaded the model: " + end.error().message, true));
  }
  if (*end == ReadEnd::closed) {
    return std::unexpected(worker->lose("while it loaded the model", false));
  }
  if (!ready) return std::unexpected(std::move(ready.error()));  // the destructor ends it
  if (*ready != input_size) {
    return util::fail("The detector process loaded a network of another input size (" +
                      std::to_string(ready->width) + " x " + std::to_string(ready->height) + ")");
  }
  return worker;
}

WorkerProcess::~WorkerProcess() {
  if (!reaped_) end_process(false);
}

std::string WorkerProcess::end_process(bool kill) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (reaped_) return "had ended";
  if (kill) ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  reaped_ = true;
  if (got != pid_) return "ended (" + util::os_reason(errno) + ")";
  return ending_text(status);
}

util::Error WorkerProcess::lose(const std::string& what, bool kill) {
  const std::string how = end_process(kill);
  lost_ = util::Error("The detector process " + std::to_string(pid_) + " " + how + " " + what);
  return *lost_;
}

util::Result<y::YoloImageDetections> WorkerProcess::detect(const cv::Mat& blob,
                                                           const std::string& image_path,
                                                           cv::Size image_size) {
  if (lost_) return std::unexpected(*lost_);
  // A blob the worker would refuse is this image's failure, not the worker's.
  const bool fits = blob.dims == 4 && blob.type() == CV_32F && blob.isContinuous() &&
                    blob.size[0] == 1 && blob.size[1] == 3 && blob.size[2] == input_size_.height &&
                    blob.size[3] == input_size_.width;
  if (!fits) {
    return util::fail("The image's blob does not fit the network's input of " +
                          std::to_string(input_size_.width) + " x " +
                          std::to_string(input_size_.height),
                      cv::Error::StsBadSize);
  }
  if (auto sent = write_request(fd_, image_path, image_size, blob); !sent) {
    return std::unexpected(lose("while it detected " + image_path, false));
  }
  util::Result<y::YoloImageDetections> result = y::YoloImageDetections{};
  auto end = read_result(fd_, result);
  if (!end) {
    return std::unexpected(
        lose("while it detected " + image_path + ": " + end.error().message, true));
  }
  if (*end == ReadEnd::closed) {
    return std::unexpected(lose("while it detected " + image_path, false));
  }
  return result;
}

}  // namespace veldari::detect_worker
