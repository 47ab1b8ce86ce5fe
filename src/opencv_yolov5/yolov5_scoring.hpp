#pragma once
// YOLOv5's standard post-processing of the network's rows (the yolov5 scoring rule of
// scoring.hpp), for an input made by letterbox_image.

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "opencv_yolov5/detections.hpp"
#include "opencv_yolov5/letterbox.hpp"
#include "util/error.hpp"

namespace veldari::opencv_yolov5 {

inline constexpr float YOLOV5_CANDIDATE_CONFIDENCE = 0.005f;  // lower candidates are dropped
inline constexpr float YOLOV5_OVERLAP = 0.45f;                // IoU above which a box goes
inline constexpr std::size_t YOLOV5_MAX_DETECTIONS = 300;

// The detections of one 1 x N x C output (columns as decode_output reads them, in pixels of the
// letterboxed input), in this order:
//  1. confidence = objectness x the best class score (best_class; a best score that is not
//     above 0 counts as 0; without class columns the objectness alone), class = that class;
//  2. candidates with confidence below YOLOV5_CANDIDATE_CONFIDENCE (or NaN) dropped;
//  3. sorted by confidence, highest first, ties in row order;
//  4. class-wise suppression: a candidate goes when its IoU with a kept box of its own class
//     is above YOLOV5_OVERLAP (boxes of zero area never overlap);
//  5. at most YOLOV5_MAX_DETECTIONS kept;
//  6. each box's corners mapped back through the letterbox to fractions of the image and
//     clipped to [0, 1], so x + width and y + height never pass 1;
//  7. detections below `minimum_confidence` dropped.
// The tensor checks and errors are those of decode_output.
util::Result<std::vector<YoloDetection>> yolov5_detections(const cv::Mat& output,
                                                           const Letterbox& box,
                                                           float minimum_confidence);

}  // namespace veldari::opencv_yolov5
