#pragma once
// The worker process's side: load the network the run names, then detect blob after blob until
// the run closes the connection.

#include <functional>
#include <string>

#include "opencv_yolov5/model.hpp"
#include "util/error.hpp"

namespace veldari::detect_worker {

// Loads the network at a path, failing with the text the run shows for it.
using NetworkLoader = std::function<util::Result<opencv_yolov5::YoloModel>(const std::string&)>;

// Serves one run on the connected socket `fd`. Returns 0 when the run closed the connection
// (also after telling it that the network could not be loaded) and 3 when the connection
// failed or a message was malformed (said on standard error).
int serve(int fd, const NetworkLoader& load);

// The worker executable's main: checks that it was started by a run (`--parent PID`, a socket
// as standard input), ties its life to the parent's, leaves interrupts to the parent (which
// finishes the images in hand) and serves on standard input. Exit status 2 when started any
// other way.
int worker_main(int argc, char** argv, const NetworkLoader& load);

}  // namespace veldari::detect_worker
