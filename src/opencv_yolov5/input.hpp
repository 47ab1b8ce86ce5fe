#pragma once
// Turning an image file into the network's input.

#include <string>

#include <opencv2/core.hpp>

#include "opencv_yolov5/scoring.hpp"
#include "util/error.hpp"

namespace veldari::opencv_yolov5 {

// Reads and decodes the image file at `path` as 8-bit BGR, with its EXIF orientation applied.
// A file that cannot be opened or decoded gives an empty image (as cv::imread would). What is
// refused before any decode is an error with a plain reason: anything but a regular file (a
// pipe never blocks the read), a file over the size limit, a header asking for more pixels
// than the decoder memory limit or for more scans than a JPEG may have
// (util::image::read_image_bytes). Every image the detector sees comes through here.
util::Result<cv::Mat> read_image(const std::string& path);

// Builds input blobs with the values of
//   cv::dnn::blobFromImage(image, 1/255, size, Scalar(), /*swapRB=*/true, /*crop=*/false, CV_32F)
// (the same OpenCV steps in the same order), but into buffers that are kept from one image to
// the next: a run makes thousands of 20 MB blobs, and fresh memory for each one costs more
// than the arithmetic.
class BlobMaker {
 public:
  // Fills `blob` (1 x 3 x size.height x size.width, reused when it already has that shape).
  // Throws cv::Exception where blobFromImage would (an empty image fails in the resize, -215).
  // With Scoring::yolov5 the image is letterboxed to `size` first (letterbox.hpp), so the blob
  // needs no resize of its own.
  void make(const cv::Mat& image, cv::Size size, cv::Mat& blob,
            Scoring scoring = Scoring::objectness);

 private:
  cv::Mat letterboxed_;
  cv::Mat resized_;
  cv::Mat scaled_;
};

}  // namespace veldari::opencv_yolov5
