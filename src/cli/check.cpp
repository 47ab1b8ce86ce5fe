/*
 * Goes through a run's start-up checks and returns the reason of the first that fails, so their
 * order decides which of several problems is told.
 */
#include "cli/check.hpp"

#include <filesystem>

#include "cli/long_run.hpp"
#include "cli/outputs.hpp"
#include "main/resources.hpp"
#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/helpers.hpp"

namespace veldari::cli {

util::Result<void> check_run(const Options& options, const main::RunRequest& request,
                             main::Host& host) {
  // In the run's order: the outputs, the checkpoint, the folder, the model.
  if (auto writable = check_outputs(options); !writable) return writable;
  // With only_check the LongRun holds no open checkpoint, but it does keep the model file it
  // found.
  auto long_run = LongRun::start(options, request, host, /*only_check=*/true);
  if (!long_run) return std::unexpected(long_run.error());
  if (auto listed = opencv_yolov5::check_listable(std::filesystem::path(request.path)); !listed) {
    return listed;
  }
  // LongRun looks for the model only when a checkpoint or a MegaDetector file is asked for;
  // otherwise it is empty and the request's own path is resolved.
  auto file =
      main::resolve_model((*long_run)->model() ? (*long_run)->model() : request.model_path, host);
  if (!file) return std::unexpected(file.error());
  if (auto model = megadetector::load_network(*file); !model) {
    return std::unexpected(model.error());
  }
  return {};
}

}  // namespace veldari::cli
