#include <algorithm>
#include <cmath>
#include <cstdint>

#include "opencv_yolov5/suppression.hpp"

namespace veldari::opencv_yolov5 {
namespace {

// Intersection over union in 32-bit floats; two boxes of zero area give NaN.
float overlap(const YoloDetection& a, const YoloDetection& b) {
  const float a_right = a.x + a.width, a_bottom = a.y + a.height;
  const float b_right = b.x + b.width, b_bottom = b.y + b.height;
  const float iw = std::max(0.0f, std::min(a_right, b_right) - std::max(a.x, b.x));
  const float ih = std::max(0.0f, std::min(a_bottom, b_bottom) - std::max(a.y, b.y));
  const float intersection = iw * ih;
  const float area_union = a.width * a.height + b.width * b.height - intersection;
  return intersection / area_union;
}

// Ascending by confidence; NaN (which the confidence filter never lets through) sorts first so
// that the order stays a strict weak ordering for any input.
bool lower_confidence(const YoloDetection& a, const YoloDetection& b) {
  if (std::isnan(a.confidence)) return !std::isnan(b.confidence);
  return a.confidence < b.confidence;
}

// The rule itself: a candidate stays unless its overlap with some earlier candidate (kept or
// not) is greater than the threshold. Strict, and NaN compares false, so equality and
// zero-area pairs keep the candidate.
std::vector<YoloDetection> suppress_pairwise(const std::vector<YoloDetection>& sorted,
                                             float threshold) {
  std::vector<YoloDetection> kept;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    bool suppressed = false;
    for (std::size_t j = 0; j < i && !suppressed; ++j) {
      suppressed = overlap(sorted[i], sorted[j]) > threshold;
    }
    if (!suppressed) kept.push_back(sorted[i]);
  }
  return kept;
}

bool in_unit_range(float v) { return v >= 0.0f && v <= 1.0f; }

// The same rule, faster for many candidates (a low confidence threshold lets up to every
// output row through). With a threshold >= 0 only a pair whose intersection has positive width
// and height can suppress, and such boxes share a cell of a grid laid over their extent, so each
// candidate is compared only with the earlier candidates in its cells (plus a short list of
// very large boxes). Which pairs are compared changes; the answer for each candidate does not.
class GridSuppressor {
 public:
  static constexpr int CELLS = 64;       // per axis, over [0, 2): x + width may reach 2
  static constexpr int LARGE_BOX = 256;  // boxes covering more cells go to the large list
  static constexpr float SCALE = CELLS / 2.0f;

  explicit GridSuppressor(float threshold) : threshold_(threshold), cells_(CELLS * CELLS) {}

  std::vector<YoloDetection> run(const std::vector<YoloDetection>& sorted) {
    std::vector<YoloDetection> kept;
    for (std::uint32_t i = 0; i < sorted.size(); ++i) {
      const YoloDetection& d = sorted[i];
      // A box of zero width or height has no positive intersection: it neither suppresses
      // nor is suppressed.
      if (!(d.width > 0.0f && d.height > 0.0f)) {
        kept.push_back(d);
        continue;
      }
      const Span s = span(d);
      if (!suppressed(sorted, d, s)) kept.push_back(d);
      insert(i, s);
    }
    return kept;
  }

 private:
  struct Span {
    int x0, x1, y0, y1;
    int cells() const { return (x1 - x0 + 1) * (y1 - y0 + 1); }
  };

  // Monotone in v, so overlapping intervals always share a cell.
  static int cell(float v) { return std::min(CELLS - 1, static_cast<int>(v * SCALE)); }
  static Span span(const YoloDetection& d) {
    return Span{cell(d.x), cell(d.x + d.width), cell(d.y), cell(d.y + d.height)};
  }

  bool suppressed(const std::vector<YoloDetection>& sorted, const YoloDetection& d,
                  const Span& s) const {
    for (const std::uint32_t j : large_) {
      if (overlap(d, sorted[j]) > threshold_) return true;
    }
    for (int cy = s.y0; cy <= s.y1; ++cy) {
      for (int cx = s.x0; cx <= s.x1; ++cx) {
        for (const std::uint32_t j : cells_[cy * CELLS + cx]) {
          if (overlap(d, sorted[j]) > threshold_) return true;
        }
      }
    }
    return false;
  }

  void insert(std::uint32_t i, const Span& s) {
    if (s.cells() > LARGE_BOX) {
      large_.push_back(i);
      return;
    }
    for (int cy = s.y0; cy <= s.y1; ++cy) {
      for (int cx = s.x0; cx <= s.x1; ++cx) cells_[cy * CELLS + cx].push_back(i);
    }
  }

  float threshold_;
  std::vector<std::vector<std::uint32_t>> cells_;
  std::vector<std::uint32_t> large_;
};

}  // namespace

std::vector<YoloDetection> non_max_suppression(const std::vector<YoloDetection>& candidates,
                                               float overlap_threshold) {
  std::vector<YoloDetection> sorted = candidates;
  // Stable ascending sort, then reversed: equal confidences end up later row first.
  std::stable_sort(sorted.begin(), sorted.end(), lower_confidence);
  std::reverse(sorted.begin(), sorted.end());

  // The grid needs boxes as the decoder makes them (every value in [0, 1]) and a threshold
  // >= 0; anything else, and short lists, take the direct route.
  constexpr std::size_t DIRECT_UP_TO = 64;
  const bool boxes_in_range = std::all_of(sorted.begin(), sorted.end(), [](const auto& d) {
    return in_unit_range(d.x) && in_unit_range(d.y) && in_unit_range(d.width) &&
           in_unit_range(d.height);
  });
  if (sorted.size() <= DIRECT_UP_TO || !(overlap_threshold >= 0.0f) || !boxes_in_range ||
      sorted.size() > UINT32_MAX) {
    return suppress_pairwise(sorted, overlap_threshold);
  }
  return GridSuppressor(overlap_threshold).run(sorted);
}

}  // namespace veldari::opencv_yolov5
