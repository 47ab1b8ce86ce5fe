/*
 * Turns a BGR crop into a normalised float tensor. The arithmetic runs on the interleaved
 * `scratch`; the layout then decides whether its values are copied in their order or split into
 * planes.
 */
#include "classifier/input.hpp"

#include <opencv2/imgproc.hpp>

namespace veldari::classifier {

void make_input(const cv::Mat& crop, const Description& d, cv::Mat& blob, cv::Mat& scratch) {
  CV_Assert(crop.type() == CV_8UC3);
  crop.convertTo(scratch, CV_32F, d.scale);
  if (d.channel_order == ChannelOrder::rgb) cv::cvtColor(scratch, scratch, cv::COLOR_BGR2RGB);
  // Follows the channel swap, so for rgb mean[0] belongs to red.
  cv::subtract(scratch, cv::Scalar(d.mean[0], d.mean[1], d.mean[2]), scratch);
  cv::divide(scratch, cv::Scalar(d.std_dev[0], d.std_dev[1], d.std_dev[2]), scratch);

  if (d.layout == Layout::nhwc) {
    const int shape[] = {1, scratch.rows, scratch.cols, 3};
    blob.create(4, shape, CV_32F);
    scratch.reshape(1, 1).copyTo(cv::Mat(1, scratch.rows * scratch.cols * 3, CV_32F, blob.data));
    return;
  }
  const int shape[] = {1, 3, scratch.rows, scratch.cols};
  blob.create(4, shape, CV_32F);
  cv::Mat planes[3];
  for (int c = 0; c < 3; ++c) {
    // Headers over the blob's own memory, already of the size and type split needs, so it writes
    // straight into the tensor.
    planes[c] = cv::Mat(scratch.rows, scratch.cols, CV_32F, blob.ptr(0, c));
  }
  cv::split(scratch, planes);
}

}  // namespace veldari::classifier
