#pragma once
// A species classifier: an ONNX image classifier run through OpenCV's DNN module, checked
// against its description file when it is loaded.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "classifier/description.hpp"
#include "util/error.hpp"

namespace veldari::classifier {

// One label of a detection: its index in the description's labels and its confidence.
struct Classification {
  std::uint32_t label = 0;
  float confidence = 0.0f;

  friend bool operator==(const Classification&, const Classification&) = default;
};

class Classifier {
 public:
  // Loads FILE.onnx with the description FILE.json beside it (description_path).
  static util::Result<Classifier> load(const std::filesystem::path& model_path);
  // Loads the model with a description already read. Refused, in one sentence that names the
  // description's field: a model OpenCV cannot load, an input that is not one image of three
  // channels in the description's layout, an input size that differs from the description's
  // (or one the description lacks where the model's is not fixed), an output that is not one
  // score per label.
  static util::Result<Classifier> load(const std::filesystem::path& model_path,
                                       Description description);

  // The description, its `input` always set (from the model where the model's is fixed).
  const Description& description() const { return description_; }
  cv::Size input_size() const;

  // The score of every label for an input blob (make_input): the model's output, with a
  // softmax applied for logits. Fails on OpenCV's error or a score that is not a finite number.
  util::Result<std::vector<float>> scores(const cv::Mat& blob);

 private:
  Classifier(cv::dnn::Net net, Description description)
      : net_(std::move(net)), description_(std::move(description)) {}

  cv::dnn::Net net_;
  Description description_;
};

// The `k` most confident labels, most confident first (equal scores by label order); at most
// one per score.
std::vector<Classification> top_k(std::span<const float> scores, int k);

}  // namespace veldari::classifier
