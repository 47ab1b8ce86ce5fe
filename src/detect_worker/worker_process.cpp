#include "detect_worker/worker_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The worker's environment: this process's, with OpenMP's idle threads sleeping instead of
// spinning unless the user chose otherwise (libgomp reads the policy once, at the worker's
// start; with several detectors of several threads, spinning ones take the processors the
// others need, docs/benchmarks.md).
std::vector<std::string> worker_environment() {
  std::vector<std::string> env;
  bool policy = false;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
    policy = policy || env.back().starts_with("OMP_WAIT_POLICY=");
  }
  if (!policy) env.emplace_back("OMP_WAIT_POLICY=passive");
  return env;
}

// Makes the worker the kernel's first choice when memory runs out (the machine's or the run's
// cgroup's): the run then loses a detector and goes on with fewer, where losing its own process
// would lose the work in hand. Set from here at once, as the worker takes memory while its
// program and libraries load; raising the score takes no privilege.
void first_to_go_when_memory_runs_out(pid_t pid) {
  const std::string file = "/proc/" + std::to_string(pid) + "/oom_score_adj";
  if (std::FILE* f = std::fopen(file.c_str(), "w")) {
    std::fputs("1000", f);  // the most
    std::fclose(f);
  }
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

namespace {

// Seconds, rounded up, for a message.
std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string((d.count() + 999) / 1000) + " s";
}

// Waits up to `limit` for `pid` to end; its wait status, or none when it has not ended (or
// cannot be waited for).
std::optional<int> wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

// How long a worker is given to end by itself once its connection is closed, and then after
// SIGKILL (a process in an uninterruptible wait may take longer; the kernel's parent-death
// signal ends it when the run ends).
constexpr std::chrono::milliseconds END_GRACE = std::chrono::seconds(2);

}  // namespace

void WorkerProcess::ShutDown::operator()() const { ::shutdown(fd, SHUT_RDWR); }

WorkerProcess::WorkerProcess(pid_t pid, int fd, cv::Size input_size,
                             const WorkerDeadlines& deadlines)
    : pid_(pid), fd_(fd), input_size_(input_size), deadlines_(deadlines) {}

util::Result<std::unique_ptr<WorkerProcess>> WorkerProcess::start(
    const std::filesystem::path& executable, const Hello& asked, cv::Size input_size,
    const WorkerDeadlines& deadlines, std::stop_token stop, std::shared_ptr<const BlobRing> ring) {
  if (ring && ring->input() != input_size) ring.reset();  // blobs of another network
  Hello hello = asked;
  hello.ring = ring ? ring->shape() : RingShape{};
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
  std::vector<std::string> env = worker_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto began = Clock::now();  // the load deadline counts from here
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attr, argv, envp.data());
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    return cannot_start(spawned);
  }
  first_to_go_when_memory_runs_out(pid);
  std::unique_ptr<WorkerProcess> worker(new WorkerProcess(pid, ends[0], input_size, deadlines));
  worker->stop_ = stop;
  worker->on_stop_ = std::make_unique<std::stop_callback<ShutDown>>(stop, ShutDown{worker->fd_});
  worker->ring_ = std::move(ring);

  const char* loading = "while it loaded the model";
  const Deadline deadline = began + deadlines.load;
  const int ring_fd = worker->ring_ ? worker->ring_->fd() : -1;
  if (auto sent = write_hello(worker->fd_, hello, ring_fd, deadline); !sent) {
    return std::unexpected(worker->lose(loading, deadline, deadlines.load, sent.error()));
  }
  util::Result<cv::Size> ready = cv::Size();
  auto end = read_ready(worker->fd_, ready, deadline);
  if (!end) return std::unexpected(worker->lose(loading, deadline, deadlines.load, end.error()));
  if (*end == ReadEnd::closed) {
    return std::unexpected(worker->lose(loading, deadline, deadlines.load, std::nullopt));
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
  on_stop_.reset();  // before the descriptor goes: a stop no longer reaches it
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (reaped_) return "had ended";
  if (kill) ::kill(pid_, SIGKILL);
  killed_here_ = kill;
  auto status = wait_for_end(pid_, END_GRACE);
  if (!status && !kill) {
    // Closing the connection ends a worker that runs; this one does not (stopped or stuck).
    ::kill(pid_, SIGKILL);
    killed_here_ = true;
    status = wait_for_end(pid_, END_GRACE);
  }
  if (!status) return "did not end when it was killed";
  reaped_ = true;
  if (!killed_here_ && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) {
    // Nothing of the run's sent it: most often the kernel, out of memory (the workers are its
    // first choice).
    return ending_text(*status) + ", most likely by the kernel for want of memory,";
  }
  return ending_text(*status);
}

util::Error WorkerProcess::lose(const std::string& what, const Deadline& deadline,
                                std::chrono::milliseconds allowed,
                                const std::optional<util::Error>& failure) {
  const std::string who = "The detector process " + std::to_string(pid_);
  if (stop_.stop_requested()) {
    end_process(true);
    lost_ = util::Error(who + " was ended " + what + ": the run is ending");
  } else if (failure && deadline && Clock::now() >= *deadline) {
    end_process(true);
    lost_ = util::Error(who + " did not answer within " + seconds_text(allowed) + " " + what +
                        ", and was killed");
  } else {
    // A broken message is the worker's fault: it is killed. A closed connection or a failed
    // send means it ended by itself.
    const bool malformed = failure && failure->message.find("cannot send") == std::string::npos;
    const std::string how = end_process(malformed);
    lost_ = util::Error(who + " " + how + " " + what +
                        (malformed && failure ? ": " + failure->message : std::string()));
  }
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
  const std::string what = "while it detected " + image_path;
  const auto began = Clock::now();
  const std::chrono::milliseconds allowed = deadlines_.pass_limit(slowest_);
  const Deadline deadline = began + allowed;
  // A blob in the ring goes as its slot's number; the answer must be for that slot.
  std::optional<SlotRead> asked;
  if (auto slot = ring_ ? ring_->slot_of(blob) : std::nullopt) {
    asked = SlotRead{*slot, blob_bytes(input_size_)};
  }
  auto sent =
      asked ? write_slot_request(fd_, image_path, image_size, input_size_, asked->slot, deadline)
            : write_request(fd_, image_path, image_size, blob, deadline);
  if (!sent) return std::unexpected(lose(what, deadline, allowed, sent.error()));
  util::Result<y::YoloImageDetections> result = y::YoloImageDetections{};
  auto end = read_result(fd_, result, deadline, asked);
  if (!end) return std::unexpected(lose(what, deadline, allowed, end.error()));
  if (*end == ReadEnd::closed) return std::unexpected(lose(what, deadline, allowed, std::nullopt));
  slowest_ = std::max(slowest_.value_or(Clock::duration::zero()), Clock::now() - began);
  return result;
}

}  // namespace veldari::detect_worker
