#pragma once
// A run's records from what its detectors give: the detector's result in the kept form, or the
// failed record of an image that could not be read or detected.

#include <string>

#include <opencv2/core.hpp>

#include "opencv_yolov5/detections.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::main {

// Converts the detector's result into the kept form (always the success form). Detections whose
// class_index has no category label (a model with more than three classes) are dropped here, so
// no record of the application ever carries an unlabelled class.
structures::VeldariImageDetections from_yolo(opencv_yolov5::YoloImageDetections&& source);

// The reason of a failed record whose error came from a library (OpenCV, a worker process)
// rather than from reading the image.
inline constexpr const char* DETECTOR_FAILED_TEXT = "the detector could not process the image";

// The record of an image whose detection failed with `error`: its plain reason as the record's
// error and what a library said as its detail (an error with a code is a library's: its text and
// code are the detail behind DETECTOR_FAILED_TEXT). `decoded` is the image's size as decoded:
// 0 x 0 when the file could not be read or decoded, which is what the batch file calls an image
// access failure.
structures::VeldariImageDetections failed_record(const std::string& image, const util::Error& error,
                                                 cv::Size decoded);

}  // namespace veldari::main
