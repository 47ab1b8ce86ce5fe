// veldari-detect-worker: one detector of a run, in a process of its own.
#include "detect_worker/serve.hpp"
#include "megadetector/megadetector.hpp"

int main(int argc, char** argv) {
  return veldari::detect_worker::worker_main(argc, argv, [](const std::string& path) {
    return veldari::megadetector::load_network(path);
  });
}
