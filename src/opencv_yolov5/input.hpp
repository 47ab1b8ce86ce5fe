#pragma once
// Turning an image file into the network's input.

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "opencv_yolov5/scoring.hpp"
#include "util/error.hpp"

namespace veldari::opencv_yolov5 {

// Reads and decodes the image file at `path` as 8-bit BGR, with its EXIF orientation applied.
// Every image the detector sees comes through here, and every way it can fail is an error with
// a plain reason: what is refused before any decode (anything but a regular file, so a pipe
// never blocks the read; a file over the size limit; a header asking for more pixels than the
// decoder memory limit or for more scans than a JPEG may have: util::image::read_image_bytes),
// a file that cannot be read, and one that gives no picture (util::image::problem_reason: "the
// file is empty", "not a JPEG or PNG image", "the image data ends early", "the image data is
// damaged"), with what the decoder did as its detail. A picture decoded from data that ends
// early (the decoder leaves the rest blank) is read, and `note` says so.
util::Result<cv::Mat> read_image(const std::string& path,
                                 std::optional<std::string>* note = nullptr);

// The note of a picture decoded from data that ends early.
inline constexpr const char* ENDS_EARLY_NOTE =
    "read, but the image data ends early: the rest of the picture is blank";

// Builds input blobs with the values of
//   cv::dnn::blobFromImage(image, 1/255, size, Scalar(), /*swapRB=*/true, /*crop=*/false, CV_32F)
// (the same resize, and for 8-bit pictures one pass that gives each byte the value OpenCV's
// conversion, mean and scale steps give it), but into buffers that are kept from one image to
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
