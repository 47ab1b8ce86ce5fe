/*
 * Builds the result for one image from the network's output tensor, with the scoring rule choosing
 * the route. Both branches fill the same detection list and pass a tensor error on unchanged; the
 * path and decoded size are only carried through.
 */
#include "opencv_yolov5/output_detections.hpp"

#include <utility>

#include "opencv_yolov5/decode.hpp"
#include "opencv_yolov5/letterbox.hpp"
#include "opencv_yolov5/suppression.hpp"
#include "opencv_yolov5/yolov5_scoring.hpp"

namespace veldari::opencv_yolov5 {

util::Result<YoloImageDetections> detections_from_output(const cv::Mat& output,
                                                         const std::string& image_path,
                                                         cv::Size image_size, cv::Size input_size,
                                                         float minimum_confidence,
                                                         float overlap_threshold, Scoring scoring) {
  YoloImageDetections result;
  result.file = image_path;
  if (scoring == Scoring::yolov5) {
    // The letterbox is worked out again from the two sizes; overlap_threshold plays no part in
    // this branch.
    auto detections =
        yolov5_detections(output, letterbox_geometry(image_size, input_size), minimum_confidence);
    if (!detections) return std::unexpected(std::move(detections.error()));
    result.detections = std::move(*detections);
  } else {
    auto candidates = decode_output(output, input_size);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    // Filtering first leaves suppression fewer pairs to compare and loses nothing, since a
    // candidate is only ever suppressed by one sorted before it.
    result.detections = non_max_suppression(
        filter_by_confidence(std::move(*candidates), minimum_confidence), overlap_threshold);
  }
  result.image_width = image_size.width;
  result.image_height = image_size.height;
  return result;
}

}  // namespace veldari::opencv_yolov5
