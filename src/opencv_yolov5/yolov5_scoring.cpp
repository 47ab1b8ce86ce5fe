/*
 * Applies the yolov5 rule in stages: output rows become candidates with corners in input pixels,
 * the sorted candidates are thinned into the kept boxes, and those are mapped to fractions of the
 * image. Suppression sees the boxes before clipping, so parts lying in the padding still count
 * towards the overlap. The caller's minimum comes last and can only shorten the list.
 */
#include "opencv_yolov5/yolov5_scoring.hpp"

#include <algorithm>
#include <cstdint>

#include "opencv_yolov5/decode.hpp"

namespace veldari::opencv_yolov5 {
namespace {

// A candidate with its corners in pixels of the letterboxed input.
struct Candidate {
  float x1, y1, x2, y2;
  float confidence;
  std::uint32_t class_index;
};

float area(const Candidate& c) { return (c.x2 - c.x1) * (c.y2 - c.y1); }

// Intersection over union; NaN for two boxes of zero area, which then never suppress.
float iou(const Candidate& a, const Candidate& b) {
  const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  const float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  const float intersection = iw * ih;
  return intersection / (area(a) + area(b) - intersection);
}

// NaN (from a broken network) becomes 0, like the other rule's clamp.
float clip_unit(float v) {
  if (!(v > 0.0f)) return 0.0f;
  return v > 1.0f ? 1.0f : v;
}

}  // namespace

util::Result<std::vector<YoloDetection>> yolov5_detections(const cv::Mat& output,
                                                           const Letterbox& box,
                                                           float minimum_confidence) {
  const auto shape = check_output(output);
  if (!shape) return std::unexpected(shape.error());
  std::vector<Candidate> candidates;
  for (int r = 0; r < shape->rows; ++r) {
    const float* row = output.ptr<float>(0, r);
    const int classes = shape->columns - 5;
    const std::uint32_t best = best_class(row + 5, classes);
    float class_score = 1.0f;
    if (classes > 0) class_score = row[5 + best] > 0.0f ? row[5 + best] : 0.0f;
    const float confidence = row[4] * class_score;
    // The negated >= drops a NaN confidence as well, which would break the ordering the sort below
    // relies on.
    if (!(confidence >= YOLOV5_CANDIDATE_CONFIDENCE)) continue;
    const float cx = row[0], cy = row[1], w = row[2], h = row[3];
    candidates.push_back(
        {cx - 0.5f * w, cy - 0.5f * h, cx + 0.5f * w, cy + 0.5f * h, confidence, best});
  }
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.confidence > b.confidence; });

  std::vector<Candidate> kept;
  for (const auto& c : candidates) {
    // The candidates are sorted, so stopping here loses only ones no more confident than those
    // already kept.
    if (kept.size() == YOLOV5_MAX_DETECTIONS) break;
    // Two 100 x 100 boxes of one class lying 30 pixels apart sideways share 7000 of 13000, about
    // 0.54, so the later one goes; at 40 pixels it is 6000 of 14000, about 0.43, and both stay.
    const bool suppressed = std::any_of(kept.begin(), kept.end(), [&](const Candidate& k) {
      return k.class_index == c.class_index && iou(c, k) > YOLOV5_OVERLAP;
    });
    if (!suppressed) kept.push_back(c);
  }

  // The image covers input pixels [left, left + resized width) and [top, top + resized height).
  const float left = static_cast<float>(box.left), top = static_cast<float>(box.top);
  const float width = static_cast<float>(box.resized.width);
  const float height = static_cast<float>(box.resized.height);
  std::vector<YoloDetection> detections;
  for (const auto& k : kept) {
    if (!(k.confidence >= minimum_confidence)) continue;
    // With top 140 and height 360, a y1 of 230 becomes 0.25 and a y2 of 320 becomes 0.5.
    const float x1 = clip_unit((k.x1 - left) / width), x2 = clip_unit((k.x2 - left) / width);
    const float y1 = clip_unit((k.y1 - top) / height), y2 = clip_unit((k.y2 - top) / height);
    // A negative width from the network puts x2 left of x1; the size then becomes 0.
    detections.push_back(
        {x1, y1, std::max(0.0f, x2 - x1), std::max(0.0f, y2 - y1), k.class_index, k.confidence});
  }
  return detections;
}

}  // namespace veldari::opencv_yolov5
