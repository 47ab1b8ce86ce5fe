#include "opencv_yolov5/input.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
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

namespace {

// blobFromImage's arithmetic on a float picture: minus the zero mean, times 1/255.
void scaled(cv::Mat& picture) {
  picture -= cv::Scalar();
  picture *= 1.0 / 255.0;
}

// What blobFromImage's steps make of each byte value, by those steps themselves.
const std::array<float, 256>& byte_values() {
  static const std::array<float, 256> values = [] {
    cv::Mat bytes(1, 256, CV_8UC3);
    for (int v = 0; v < 256; ++v) bytes.at<cv::Vec3b>(0, v) = cv::Vec3b::all(static_cast<uchar>(v));
    cv::Mat floats;
    bytes.convertTo(floats, CV_32F);
    scaled(floats);
    std::array<float, 256> out{};
    for (int v = 0; v < 256; ++v) out[static_cast<std::size_t>(v)] = floats.at<cv::Vec3f>(0, v)[0];
    return out;
  }();
  return values;
}

}  // namespace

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
  const cv::Mat& picture = *source;
  CV_Assert(picture.dims == 2 && picture.channels() == 3);
  const int shape[] = {1, 3, picture.rows, picture.cols};
  blob.create(4, shape, CV_32F);
  if (picture.depth() == CV_8U) {
    // blobFromImage's steps (to float, minus the zero mean, times 1/255, channels into planes)
    // are four passes over 20 MB; each value depends only on its byte, so one pass through the
    // values those steps give each byte makes the same bytes.
    const std::array<float, 256>& value = byte_values();
    float* planes[3] = {blob.ptr<float>(0, 2), blob.ptr<float>(0, 1), blob.ptr<float>(0, 0)};
    std::size_t at = 0;
    for (int y = 0; y < picture.rows; ++y) {
      const std::uint8_t* p = picture.ptr<std::uint8_t>(y);
      for (int x = 0; x < picture.cols; ++x, ++at, p += 3) {
        planes[0][at] = value[p[0]];  // BGR pictures, RGB network
        planes[1][at] = value[p[1]];
        planes[2][at] = value[p[2]];
      }
    }
    return;
  }
  source->copyTo(scaled_);
  scaled(scaled_);
  cv::Mat planes[3];
  for (int c = 0; c < 3; ++c) {
    planes[c] = cv::Mat(scaled_.rows, scaled_.cols, CV_32F, blob.ptr(0, c));
  }
  std::swap(planes[0], planes[2]);  // BGR pictures, RGB network
  cv::split(scaled_, planes);
}

}  // namespace veldari::opencv_yolov5
