#pragma once
// From a network's first output tensor to an image's kept detections: the same steps whichever
// engine ran the network.

#include <string>

#include <opencv2/core.hpp>

#include "opencv_yolov5/detections.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "util/error.hpp"

namespace veldari::opencv_yolov5 {

// Row decoding, confidence filter and suppression of a 1 x N x C `output` (decode.hpp, or
// yolov5_scoring.hpp under Scoring::yolov5) for the image at `image_path` whose decoded size is
// `image_size`, over a network input of `input_size`. The errors are those of decode_output.
util::Result<YoloImageDetections> detections_from_output(const cv::Mat& output,
                                                         const std::string& image_path,
                                                         cv::Size image_size, cv::Size input_size,
                                                         float minimum_confidence,
                                                         float overlap_threshold, Scoring scoring);

}  // namespace veldari::opencv_yolov5
