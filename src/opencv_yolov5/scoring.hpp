#pragma once
// The two ways the detector turns the network's rows into detections.
//
// objectness: the image stretched to the input size, confidence = objectness alone,
//   suppression across classes against every earlier candidate (the application's own rule).
// yolov5: YOLOv5's standard post-processing: letterboxed input, confidence = objectness x best
//   class score, class-wise suppression against the kept boxes, at most 300 boxes, boxes mapped
//   back through the letterbox and clipped (letterbox.hpp, yolov5_scoring.hpp).
// docs/scoring.md sets them side by side.

#include <optional>
#include <string_view>

#include "util/enum_names.hpp"

namespace veldari::opencv_yolov5 {

enum class Scoring { objectness, yolov5 };

// The names the command line, the page and the batch file use.
inline constexpr util::EnumNames<Scoring, 2> SCORING_NAMES({
    {"objectness", Scoring::objectness},
    {"yolov5", Scoring::yolov5},
});

constexpr std::string_view scoring_name(Scoring scoring) { return SCORING_NAMES.name(scoring); }

constexpr std::optional<Scoring> scoring_from_name(std::string_view text) {
  return SCORING_NAMES.find(text);
}

}  // namespace veldari::opencv_yolov5
