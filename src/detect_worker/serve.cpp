#include "detect_worker/serve.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "detect_worker/blob_ring.hpp"
#include "detect_worker/protocol.hpp"
#include "opencv_yolov5/blob_detector.hpp"
#include "util/allocator.hpp"

namespace veldari::detect_worker {

namespace {

int connection_failed(const util::Error& e) {
  std::fprintf(stderr, "veldari-detect-worker: %s\n", e.message.c_str());
  return 3;
}

}  // namespace

int serve(int fd, const DetectorLoader& load) {
  Hello hello;
  int ring_fd = -1;
  auto end = read_hello(fd, hello, ring_fd);
  if (!end) return connection_failed(end.error());
  if (*end == ReadEnd::closed) return 0;

  auto served = load(hello.model_path, hello.settings);
  if (!served) {
    if (ring_fd >= 0) ::close(ring_fd);
    auto told = write_ready(fd, std::unexpected(served.error()));
    return told ? 0 : connection_failed(told.error());
  }
  const cv::Size input = served->input_size;
  // Mapped once, for every image; a ring that does not fit this network is the start's failure.
  std::unique_ptr<MappedRing> ring;
  if (ring_fd >= 0) {
    auto mapped = MappedRing::map(ring_fd, hello.ring, input);
    if (!mapped) {
      auto told = write_ready(fd, std::unexpected(mapped.error()));
      return told ? 0 : connection_failed(told.error());
    }
    ring = std::move(*mapped);
  }
  opencv_yolov5::BlobDetector& detector = *served->detector;
  if (auto told = write_ready(fd, input); !told) return connection_failed(told.error());

  DetectRequest request;  // its blob's memory serves every image that crosses the socket
  for (;;) {
    end = read_request(fd, input, request, ring.get());
    if (!end) return connection_failed(end.error());
    if (*end == ReadEnd::closed) return 0;
    const auto result = detector.detect(request.blob, request.image_path, request.image_size);
    if (auto sent = write_result(fd, result, request.slot); !sent) {
      return connection_failed(sent.error());
    }
  }
}

int worker_main(int argc, char** argv, const DetectorLoader& load) {
  struct stat st {};
  long parent = 0;
  const bool args_ok =
      argc == 3 && std::string_view(argv[1]) == "--parent" &&
      std::from_chars(argv[2], argv[2] + std::string_view(argv[2]).size(), parent).ec ==
          std::errc() &&
      parent > 1;
  if (!args_ok || ::fstat(0, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fputs(
        "veldari-detect-worker runs the detector for veldari-detect and Veldari Detector, "
        "which start it; it is not run by hand.\n",
        stderr);
    return 2;
  }
  // Ends with the parent, also when the parent is killed; a parent already gone ends it now.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(parent)) return 1;
  // Ctrl-C and a scheduler's SIGTERM reach the whole process group: the parent stops handing
  // out images and waits for those in hand, which this process finishes. The parent starts
  // this process with both blocked; ignoring them discards any that came meanwhile.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  // A standard error whose reader has gone (the parent's, inherited) fails the write instead
  // of ending the worker.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &interrupts, nullptr);
  util::keep_freed_memory();
  return serve(0, load);
}

}  // namespace veldari::detect_worker
