#pragma once
// The loaded detector and inference over one image.
//
// Errors: every OpenCV exception becomes util::Error{cv::Exception::msg, cv::Exception::code}
// (OpenCV's full formatted text, which ends in a line feed). The output-tensor checks return
// their own texts: "Index: {i} out of bounds: 0..{n}" (-211), "Output tensor type is ..."
// (-205), "Output tensor has ... dimensions ..." (-209). Errors from `detect` carry a code, except
// the refusals of the image read (not a regular file, over the size, pixel or scan limits).

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "opencv_yolov5/backend.hpp"
#include "opencv_yolov5/detections.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "util/error.hpp"

namespace veldari::opencv_yolov5 {

// The detector's three diagnostic lines for an image, through util::diagnostic_line:
// "image path: {path}" before it is read, then "image size: {width} {height}" of the decoded
// image and "{width} {height}" of the network's input.
void write_image_path_line(const std::string& image_path);
void write_image_size_lines(cv::Size decoded, cv::Size input_size);

class YoloModel {
 public:
  // Reads the ONNX network at `path`; OpenCV's error is returned unchanged on failure.
  static util::Result<YoloModel> new_from_file(const std::string& path, int width, int height);
  // Chooses the compute backend (CUDA when a device is present, else OpenCV's defaults).
  static util::Result<YoloModel> new_from_network(cv::dnn::Net net, int width, int height);
  // The same with the backend calls supplied by the caller (tests use it for the CUDA branch).
  static util::Result<YoloModel> new_from_network(cv::dnn::Net net, int width, int height,
                                                  const ComputeBackend& backend);

  // Decodes the image, runs the network and returns the kept detections. Writes the three
  // diagnostic lines through util::diagnostic_line. `scoring` chooses the rule (scoring.hpp);
  // the yolov5 rule has an overlap limit of its own.
  util::Result<YoloImageDetections> detect(const std::string& image_path, float minimum_confidence,
                                           float overlap_threshold,
                                           Scoring scoring = Scoring::objectness);

  // The network's part of `detect` for an image already made into a blob (BlobMaker): forward
  // pass, row decoding, confidence filter and suppression. `image_size` is the decoded size,
  // reported in the result. Writes no diagnostic lines. `outputs` is the caller's to keep
  // between calls, so that a detector reuses its output list. The blob must have been made
  // under the same `scoring`.
  util::Result<YoloImageDetections> detect_blob(const cv::Mat& blob, const std::string& image_path,
                                                cv::Size image_size, float minimum_confidence,
                                                float overlap_threshold,
                                                std::vector<cv::Mat>& outputs,
                                                Scoring scoring = Scoring::objectness);

  cv::dnn::Net net;
  cv::Size input_size;
};

}  // namespace veldari::opencv_yolov5
