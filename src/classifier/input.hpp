#pragma once
// A crop made into the classifier's input tensor, as the description says.

#include <opencv2/core.hpp>

#include "classifier/description.hpp"

namespace veldari::classifier {

// Fills `blob` from `crop` (8-bit BGR at the input size): each channel's value
// (pixel * scale - mean) / std in the description's channel order, as 1x3xHxW (NCHW) or
// 1xHxWx3 (NHWC) floats. `scratch` is the caller's to keep between calls. Throws
// cv::Exception on a crop that is not 8-bit with three channels.
void make_input(const cv::Mat& crop, const Description& description, cv::Mat& blob,
                cv::Mat& scratch);

}  // namespace veldari::classifier
