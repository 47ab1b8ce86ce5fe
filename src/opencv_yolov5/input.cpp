#include "opencv_yolov5/input.hpp"

#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "opencv_yolov5/letterbox.hpp"
#include "util/image/image_file.hpp"
#include "util/image/image_problem.hpp"

namespace veldari::opencv_yolov5 {

util::Result<cv::Mat> read_image(const std::string& path, std::optional<std::string>* note) {
  namespace image = util::image;
  auto bytes = image::read_image_bytes(path, 3);
  if (!bytes) return util::fail(std::move(bytes.error().message));
  cv::Mat picture;
  if (!bytes->empty()) {
    picture = cv::imdecode(cv::Mat(1, static_cast<int>(bytes->size()), CV_8U, bytes->data()),
                           cv::IMREAD_COLOR);
  }
  if (picture.empty()) {
    util::Error error(std::string(image::problem_reason(image::undecodable_problem(*bytes))));
    error.detail = "OpenCV's imdecode made no picture of the file's " +
                   std::to_string(bytes->size()) + " bytes";
    return std::unexpected(std::move(error));
  }
  if (note && image::data_ends_early(*bytes)) *note = ENDS_EARLY_NOTE;
  return picture;
}

void BlobMaker::make(const cv::Mat& image, cv::Size size, cv::Mat& blob, Scoring scoring) {
  const cv::Mat* source = &image;
  // An empty image is left to fail in the resize below under both rules.
  if (scoring == Scoring::yolov5 && !image.empty()) {
    letterbox_image(image, letterbox_geometry(image.size(), size), letterboxed_);
    source = &letterboxed_;
  }
  if (source->size() != size) {
    cv::resize(*source, resized_, size, 0, 0, cv::INTER_LINEAR);
    source = &resized_;
  }
  // blobFromImage converts 8-bit pictures to float, subtracts the mean (zero: the order of the
  // channels does not matter) and scales, then splits the channels into the blob's planes.
  if (source->depth() == CV_8U) {
    source->convertTo(scaled_, CV_32F);
  } else {
    source->copyTo(scaled_);
  }
  scaled_ -= cv::Scalar();
  scaled_ *= 1.0 / 255.0;

  CV_Assert(scaled_.dims == 2 && scaled_.channels() == 3);
  const int shape[] = {1, 3, scaled_.rows, scaled_.cols};
  blob.create(4, shape, CV_32F);
  cv::Mat planes[3];
  for (int c = 0; c < 3; ++c) {
    planes[c] = cv::Mat(scaled_.rows, scaled_.cols, CV_32F, blob.ptr(0, c));
  }
  std::swap(planes[0], planes[2]);  // BGR pictures, RGB network
  cv::split(scaled_, planes);
}

}  // namespace veldari::opencv_yolov5
