/*
 * Loads an ONNX image classifier, holds it against its description, and turns what it gives for a
 * crop into confidences. Loading runs from cheap to costly: the input's shape is compared with the
 * description first, then OpenCV builds the net, and one trial pass shows the shape of the output.
 * The description kept in the Classifier has its input size filled in by then. Scoring relies on
 * the order of the labels: score i belongs to label i, and the top labels are given as such
 * indices.
 */
#include "classifier/classifier.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <system_error>
#include <utility>

#include "classifier/input.hpp"
#include "megadetector/onnx_inputs.hpp"
#include "opencv_yolov5/cv_error.hpp"
#include "util/utf8.hpp"

namespace veldari::classifier {

namespace {

namespace y = opencv_yolov5;

// Dimensions joined by "x", a negative one (a size the model leaves open) shown as "?": {-1, 3,
// 224, 224} gives "?x3x224x224".
std::string shape_text(const std::vector<std::int64_t>& dims) {
  std::string text;
  for (std::int64_t d : dims) {
    if (!text.empty()) text += "x";
    text += d < 0 ? "?" : std::to_string(d);
  }
  return text;
}

std::string shown(const std::filesystem::path& path) { return util::to_valid_utf8(path.native()); }

// The checks of a model against its description, each refusal one sentence.
class Fit {
 public:
  // Builds the start of the sentence once; `refuse` adds the reason and the full stop, so a reason
  // is a clause without its own.
  Fit(const std::filesystem::path& model)
      : prefix_("The species classifier " + shown(model) + " does not fit its description " +
                shown(description_path(model)) + ": ") {}

  std::unexpected<util::Error> refuse(const std::string& what) const {
    return util::fail(prefix_ + what + ".");
  }

 private:
  std::string prefix_;
};

// Where the layout puts the channels, the height and the width of the input.
struct Axes {
  // Indices into the four input dimensions. Index 0 is the batch in both layouts, so it has no
  // member here.
  std::size_t channels, height, width;
};

Axes axes(Layout layout) { return layout == Layout::nchw ? Axes{1, 2, 3} : Axes{3, 1, 2}; }

std::string_view layout_name(Layout layout) { return layout == Layout::nchw ? "NCHW" : "NHWC"; }

}  // namespace

util::Result<Classifier> Classifier::load(const std::filesystem::path& model_path) {
  std::error_code ec;
  // Only a clear "no" ends here. When the lookup itself fails (`ec` is set), loading goes on and a
  // later step reports the error.
  if (!std::filesystem::exists(model_path, ec) && !ec) {
    return util::fail("The species classifier " + shown(model_path) + " is not there.");
  }
  auto description = read_description(description_path(model_path));
  if (!description) return std::unexpected(std::move(description.error()));
  return load(model_path, std::move(*description));
}

// Takes the description by value because the model's fixed input size is written into it before it
// moves into the Classifier.
util::Result<Classifier> Classifier::load(const std::filesystem::path& model_path, Description d) {
  const Fit fit(model_path);
  auto inputs = megadetector::read_onnx_inputs(model_path);
  if (!inputs) {
    return util::fail("The species classifier " + shown(model_path) + " cannot be loaded: it " +
                      inputs.error().message + ".");
  }
  if (inputs->size() != 1) {
    return fit.refuse("the model has " + std::to_string(inputs->size()) +
                      " inputs, a classifier of crops has one");
  }
  const std::vector<std::int64_t>& dims = inputs->front().dims;
  const Axes a = axes(d.layout);
  // Must stand before the checks below, which index `dims` up to 3.
  if (dims.size() != 4) {
    return fit.refuse("\"layout\" is " + std::string(layout_name(d.layout)) +
                      " but the model's input " + shape_text(dims) + " has " +
                      std::to_string(dims.size()) + " dimensions");
  }
  // A batch of one passes, and so does an open (negative) one; only a fixed larger batch is
  // refused.
  if (dims[0] > 1) {
    return fit.refuse("the model's input " + shape_text(dims) + " takes batches of " +
                      std::to_string(dims[0]) + " images, a crop is one");
  }
  // This is where a wrong layout shows: 1x3x224x224 read as NHWC has its channels at index 3, so
  // 224 of them, and is refused. An open channel count passes.
  if (dims[a.channels] >= 0 && dims[a.channels] != 3) {
    return fit.refuse("\"layout\" is " + std::string(layout_name(d.layout)) +
                      " but the model's input " + shape_text(dims) + " then has " +
                      std::to_string(dims[a.channels]) +
                      (dims[a.channels] == 1 ? " channel" : " channels") + ", not 3 (colour)");
  }
  // With even one side open the size counts as not fixed: the description's `input` is then
  // needed, and the trial pass below is what tests it.
  const bool fixed = dims[a.height] > 0 && dims[a.width] > 0;
  if (fixed) {
    // Width first, as in the description's `input`, though both layouts put the height before the
    // width.
    const std::array<int, 2> model_size = {static_cast<int>(dims[a.width]),
                                           static_cast<int>(dims[a.height])};
    if (d.input && *d.input != model_size) {
      return fit.refuse("\"input\" is " + std::to_string((*d.input)[0]) + "x" +
                        std::to_string((*d.input)[1]) + " (width x height) but the model takes " +
                        std::to_string(model_size[0]) + "x" + std::to_string(model_size[1]));
    }
    if (model_size[0] > MAX_INPUT_SIDE || model_size[1] > MAX_INPUT_SIDE) {
      return fit.refuse("the model's input " + shape_text(dims) + " is larger than " +
                        std::to_string(MAX_INPUT_SIDE) + " on a side");
    }
    d.input = model_size;
  } else if (!d.input) {
    return fit.refuse("the model's input size is not fixed (" + shape_text(dims) +
                      "), so \"input\" must give its width and height");
  }

  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(model_path.string());
  } catch (const cv::Exception& e) {
    return util::fail("The species classifier " + shown(model_path) +
                          " cannot be loaded: " + y::joined_lines(e.msg) + ".",
                      e.code);
  } catch (const std::exception& e) {
    const util::Error error = y::other_error(e);
    return util::fail(
        "The species classifier " + shown(model_path) + " cannot be loaded: " + error.message + ".",
        error.code);
  }
  Classifier classifier(std::move(net), std::move(d));

  // One pass over a plain grey crop shows what the model gives for an input of this size.
  try {
    if (classifier.net_.getUnconnectedOutLayersNames().size() != 1) {
      return fit.refuse("the model has " +
                        std::to_string(classifier.net_.getUnconnectedOutLayersNames().size()) +
                        " outputs, a classifier has one");
    }
    // Only the shape of the result matters, so any plain colour would do. The crop goes through
    // make_input with the kept description, so the blob has the size and layout that were just
    // checked.
    cv::Mat crop(classifier.input_size(), CV_8UC3, cv::Scalar::all(128)), blob, scratch;
    make_input(crop, classifier.description_, blob, scratch);
    classifier.net_.setInput(blob);
    const cv::Mat out = classifier.net_.forward();
    std::vector<std::int64_t> out_dims(out.size.p, out.size.p + out.dims);
    // With 10 labels an output of 1x10 passes; 1x10x1x1 is refused although it holds as many
    // scores.
    if (out.dims != 2 || out.size[0] != 1) {
      return fit.refuse("the model's output is " + shape_text(out_dims) +
                        ", not one row of scores (1xN) for \"labels\" to name");
    }
    const std::size_t labels = classifier.description_.labels.size();
    if (static_cast<std::size_t>(out.size[1]) != labels) {
      return fit.refuse("\"labels\" has " + std::to_string(labels) +
                        " entries but the model gives " + std::to_string(out.size[1]) + " scores");
    }
  } catch (const cv::Exception& e) {
    return util::fail("The species classifier " + shown(model_path) + " fails on a crop of " +
                          std::to_string(classifier.input_size().width) + "x" +
                          std::to_string(classifier.input_size().height) +
                          " (\"input\"): " + y::joined_lines(e.msg) + ".",
                      e.code);
  }
  return classifier;
}

// Empty only when `input` is unset, which a successful load rules out.
cv::Size Classifier::input_size() const {
  return description_.input ? cv::Size((*description_.input)[0], (*description_.input)[1])
                            : cv::Size();
}

// Setting the input and running the net change `net_`, so calls on one Classifier must not
// overlap.
util::Result<std::vector<float>> Classifier::scores(const cv::Mat& blob) {
  std::vector<float> scores;
  try {
    net_.setInput(blob);
    const cv::Mat out = net_.forward();
    // The type is checked because the values are read through a plain float pointer below, the
    // count because each score must have its label.
    if (out.type() != CV_32F || out.total() != description_.labels.size()) {
      return util::fail("The species classifier gave " + std::to_string(out.total()) +
                        " scores for " + std::to_string(description_.labels.size()) + " labels.");
    }
    const float* p = out.ptr<float>();
    // Copied out, since the Mat may share memory that the net writes again on its next pass.
    scores.assign(p, p + out.total());
  } catch (const cv::Exception& e) {
    return std::unexpected(y::cv_error(e));
  } catch (const std::exception& e) {
    return std::unexpected(y::other_error(e));
  }
  // Has to come before the softmax, where one NaN or infinity would spoil the sum and with it the
  // other scores. It also keeps NaN out of the ordering in top_k.
  if (!std::all_of(scores.begin(), scores.end(), [](float s) { return std::isfinite(s); })) {
    return util::fail("The species classifier gave a score that is not a finite number.");
  }
  if (description_.output == OutputKind::logits) {
    // Taking the top score off first makes the largest exponent 0, so exp cannot overflow and the
    // sum is at least 1. Scores 1000 and 999 give 1 and 0.368, sum 1.368, hence 0.731 and 0.269.
    const float top = *std::max_element(scores.begin(), scores.end());
    double sum = 0;
    std::vector<double> e(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) {
      e[i] = std::exp(static_cast<double>(scores[i]) - top);
      sum += e[i];
    }
    for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = static_cast<float>(e[i] / sum);
  }
  return scores;
}

std::vector<Classification> top_k(std::span<const float> scores, int k) {
  std::vector<std::uint32_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0u);
  // A negative `k` counts as 0 and a `k` past the number of scores is cut to it, so the sort's
  // middle stays in range.
  const std::size_t n = std::min(order.size(), static_cast<std::size_t>(std::max(k, 0)));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                    [&](std::uint32_t a, std::uint32_t b) {
                      // The index breaks ties because partial_sort does not keep equal elements in
                      // order: scores {0.2, 0.5, 0.5} with k = 2 give labels 1 and 2.
                      return scores[a] != scores[b] ? scores[a] > scores[b] : a < b;
                    });
  std::vector<Classification> top;
  top.reserve(n);
  for (std::size_t i = 0; i < n; ++i) top.push_back({order[i], scores[order[i]]});
  return top;
}

}  // namespace veldari::classifier
