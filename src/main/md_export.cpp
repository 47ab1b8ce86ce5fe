#include "main/md_export.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "exports/source_photos.hpp"
#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/scoring.hpp"

namespace veldari::main {

std::chrono::system_clock::time_point md_completion_time() {
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    const std::string_view text(epoch);
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
      return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    }
  }
  return std::chrono::system_clock::now();
}

util::Result<void> write_md_json(const AppState& state, const std::string& detector,
                                 const std::filesystem::path& file,
                                 const exports::MdOptions& options) {
  exports::MdRunInfo info;
  info.detector = detector;
  info.completion_time = exports::md_time_text(md_completion_time());
  info.image_size = megadetector::INPUT_WIDTH;
  // A copy of the records (as the export list would be), so that no lock is held while the
  // file is written and the images' EXIF blocks are read.
  const App app = state.snapshot();
  if (auto own = exports::refuse_source_photo(app.results, file); !own) return own;
  info.scoring = std::string(opencv_yolov5::scoring_name(app.scoring));
  info.engine = std::string(opencv_yolov5::engine_name(app.engine));
  return exports::export_md_json(app.results, app.path, info, options, file);
}

}  // namespace veldari::main
