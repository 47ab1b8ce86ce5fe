/*
 * Runs small colour networks through the classifier, from model file to ranked labels, and
 * compares the results with values worked out here. A test loads a fixture, or a copy placed
 * beside an edited description, and feeds it a crop whose channel means are known; run makes the
 * input and asks for the scores, and reference_scores gives the expected numbers from the same
 * description. Two further tests expect loading to fail and compare the error text. A load result
 * must be tested before it is dereferenced.
 */
#include "classifier/classifier.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "classifier/crop.hpp"
#include "classifier/input.hpp"
#include "classifier/support.hpp"

namespace veldari::classifier {
namespace {

using nlohmann::json;
using test::fixture;

// A crop of `size` in four quarters of different colours (BGR), so that no two channels have
// the same mean.
cv::Mat quartered(cv::Size size) {
  // Red fills the whole crop first and three quarters are painted over it, leaving red at the top
  // left. With even sides the quarters are equal, so blue averages (255 + 40) / 4 = 73.75, green
  // (255 + 80) / 4 = 83.75 and red (255 + 120) / 4 = 93.75.
  cv::Mat crop(size, CV_8UC3, cv::Scalar(0, 0, 255));
  const int w = size.width / 2, h = size.height / 2;
  crop(cv::Rect(w, 0, size.width - w, h)).setTo(cv::Scalar(255, 0, 0));
  crop(cv::Rect(0, h, w, size.height - h)).setTo(cv::Scalar(0, 255, 0));
  crop(cv::Rect(w, h, size.width - w, size.height - h)).setTo(cv::Scalar(40, 80, 120));
  return crop;
}

// What the colour fixtures compute (to within their float sums, 1e-5): the mean input value per
// channel in the network's order, times the gain, through a softmax for logits.
std::vector<double> reference_scores(const cv::Mat& crop, const Description& d, double gain) {
  const cv::Scalar bgr = cv::mean(crop);
  std::vector<double> s(3);
  for (int c = 0; c < 3; ++c) {
    // cv::mean answers in BGR order, so for an RGB network channel 0 takes index 2. The
    // description's mean and std_dev are already in the network's order and are indexed by c.
    const double pixel = d.channel_order == ChannelOrder::rgb ? bgr[2 - c] : bgr[c];
    // The normalisation is linear, so applying it to the channel mean equals averaging the
    // normalised pixels.
    s[c] = gain * (pixel * d.scale - d.mean[c]) / d.std_dev[c];
  }
  if (d.output == OutputKind::logits) {
    double sum = 0;
    // Each value is replaced by its exponential inside the sum, so the second loop only has to
    // divide and the three scores add up to 1.
    for (double& v : s) sum += (v = std::exp(v));
    for (double& v : s) v /= sum;
  }
  return s;
}

util::Result<std::vector<float>> run(Classifier& classifier, const cv::Mat& crop) {
  cv::Mat blob, scratch;
  make_input(crop, classifier.description(), blob, scratch);
  return classifier.scores(blob);
}

TEST(SpeciesClassifier, ScoresAreTheFixturesFunctionOfTheCrop) {
  struct Case {
    const char* name;
    cv::Size input;
    double gain;  // of the model
  };
  const Case cases[] = {
      {"colour_means", {32, 32}, 1.0},         {"colour_means_nhwc", {32, 32}, 1.0},
      {"colour_means_dynamic", {48, 40}, 1.0},  // the size from the description
      {"colour_logits", {32, 32}, 8.0},         // the softmax applied here
      {"colour_softmax", {32, 32}, 8.0},        // the softmax in the model
  };
  for (const Case& c : cases) {
    auto classifier = Classifier::load(fixture(std::string(c.name) + ".onnx"));
    ASSERT_TRUE(classifier) << c.name << ": " << classifier.error().message;
    ASSERT_EQ(classifier->input_size(), c.input) << c.name;
    const cv::Mat crop = quartered(c.input);
    auto scores = run(*classifier, crop);
    ASSERT_TRUE(scores) << c.name << ": " << scores.error().message;
    // A copy, because colour_softmax ends in its own softmax: marking only the copy as logits
    // makes reference_scores apply the same softmax, while the classifier keeps the description it
    // was loaded with.
    Description as_computed = classifier->description();
    if (std::string(c.name) == "colour_softmax") as_computed.output = OutputKind::logits;
    const auto expected = reference_scores(crop, as_computed, c.gain);
    ASSERT_EQ(scores->size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*scores)[i], expected[i], 1e-5) << c.name;
  }
}

TEST(SpeciesClassifier, ScaleMeanStdAndChannelOrderShapeTheInput) {
  test::TempDir dir;
  json d = test::fixture_description("colour_logits");
  d["channel_order"] = "BGR";
  d["scale"] = 1.0 / 128;
  // With BGR the first entries belong to blue: (73.75 / 128 - 0.5) / 0.5 is about 0.15, and the
  // gain of 8 makes it 1.22. Green gives about 12.94 and red 2.93, so a mix-up of channel, mean or
  // std shows in the scores.
  d["mean"] = {0.5, 0.25, 0};
  d["std"] = {0.5, 0.25, 2};
  auto classifier = Classifier::load(test::place_classifier(dir, "colour_logits", d));
  ASSERT_TRUE(classifier) << classifier.error().message;
  const cv::Mat crop = quartered({32, 32});
  auto scores = run(*classifier, crop);
  ASSERT_TRUE(scores) << scores.error().message;
  const auto expected = reference_scores(crop, classifier->description(), 8.0);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*scores)[i], expected[i], 1e-6) << i;
}

TEST(SpeciesClassifier, PaintedPhotoGetsItsColourThroughCropAndNetwork) {
  auto classifier = Classifier::load(fixture("colour_logits.onnx"));
  ASSERT_TRUE(classifier) << classifier.error().message;
  cv::Mat photo(480, 640, CV_8UC3, cv::Scalar(0, 255, 0));       // green
  photo(cv::Rect(96, 96, 64, 64)).setTo(cv::Scalar(255, 0, 0));  // a blue animal
  cv::Mat crop;
  // 0.15 * 640 and 0.2 * 480 are both 96, and the sides come to 64 pixels, so the box is exactly
  // the blue patch. Green from the photo would lower the confidence checked below.
  ASSERT_TRUE(make_crop(photo, {0.15, 0.2, 0.1, 64.0 / 480}, classifier->description().crop,
                        classifier->input_size(), crop));
  auto scores = run(*classifier, crop);
  ASSERT_TRUE(scores) << scores.error().message;
  const auto top = top_k(*scores, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(classifier->description().labels[top[0].label], "blue");
  // A pure blue crop gives the logits 8, 0 and 0, hence e^8 / (e^8 + 2), about 0.9993.
  EXPECT_NEAR(top[0].confidence, std::exp(8.0) / (std::exp(8.0) + 2), 1e-6);
}

TEST(SpeciesClassifier, TopKIsMostConfidentFirstWithTiesInLabelOrder) {
  const std::vector<float> scores = {0.1f, 0.5f, 0.2f, 0.5f};
  struct Case {
    int k;
    std::vector<Classification> top;
  };
  // Labels 1 and 3 tie at 0.5, so k = 1 must keep the lower index. A k of 9 is more than the four
  // scores and returns them all.
  const Case cases[] = {
      {1, {{1, 0.5f}}},
      {3, {{1, 0.5f}, {3, 0.5f}, {2, 0.2f}}},
      {9, {{1, 0.5f}, {3, 0.5f}, {2, 0.2f}, {0, 0.1f}}},
  };
  for (const Case& c : cases) EXPECT_EQ(top_k(scores, c.k), c.top) << c.k;
}

TEST(SpeciesClassifier, RefusesAModelThatDoesNotFitItsDescription) {
  struct Case {
    const char* what;
    const char* model;
    std::function<void(json&)> change;
    std::string message;  // after "... does not fit its description ...: "
  };
  const Case cases[] = {
      {"one label too many", "colour_means", [](json& d) { d["labels"].push_back("grey"); },
       "\"labels\" has 4 entries but the model gives 3 scores."},
      {"scores of rank three", "colour_rank3", [](json&) {},
       "the model's output is 1x3x1, not one row of scores (1xN) for \"labels\" to name."},
      {"the detector given as a classifier", "grid", [](json&) {},
       "the model's output is 1x64x8, not one row of scores (1xN) for \"labels\" to name."},
      {"one channel", "colour_grey", [](json&) {},
       "\"layout\" is NCHW but the model's input 1x1x32x32 then has 1 channel, not 3 (colour)."},
      {"layout the wrong way round", "colour_means", [](json& d) { d["layout"] = "NHWC"; },
       "\"layout\" is NHWC but the model's input 1x3x32x32 then has 32 channels, not 3 "
       "(colour)."},
      {"input size against the model's", "colour_means",
       [](json& d) {
         d["input"] = {{"width", 64}, {"height", 32}};
       },
       "\"input\" is 64x32 (width x height) but the model takes 32x32."},
      {"dynamic size without input", "colour_means_dynamic", [](json& d) { d.erase("input"); },
       "the model's input size is not fixed (1x3x?x?), so \"input\" must give its width and "
       "height."},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    json d = test::fixture_description("colour_means");
    // The detector borrows the colour_means description, so its output shape is what fails; the
    // other models start from their own.
    if (std::string(c.model) != "grid") d = test::fixture_description(c.model);
    c.change(d);
    const auto model = test::place_classifier(dir, c.model, d);
    auto classifier = Classifier::load(model);
    ASSERT_FALSE(classifier) << c.what;
    EXPECT_EQ(classifier.error().message, "The species classifier " + model.string() +
                                              " does not fit its description " +
                                              (dir / "model.json").string() + ": " + c.message)
        << c.what;
  }
}

TEST(SpeciesClassifier, RefusesModelsThatCannotBeLoaded) {
  const auto good = test::fixture_description("colour_means");
  // Files that are no ONNX model, and one OpenCV's importer refuses (an operator it does not
  // know: its error, with its code).
  for (const char* name : {"empty", "truncated", "not_onnx", "colour_unknown_op"}) {
    test::TempDir dir;
    const auto model = test::place_classifier(dir, name, good);
    auto classifier = Classifier::load(model);
    ASSERT_FALSE(classifier) << name;
    EXPECT_TRUE(classifier.error().message.starts_with("The species classifier " + model.string() +
                                                       " cannot be loaded: "))
        << classifier.error().message;
    EXPECT_TRUE(classifier.error().message.ends_with(".")) << classifier.error().message;
    EXPECT_EQ(classifier.error().message.find('\n'), std::string::npos)
        << classifier.error().message;
    // Only the importer's refusal carries a code; the three files that are no model must fail
    // without one.
    EXPECT_EQ(classifier.error().code.has_value(), std::string(name) == "colour_unknown_op")
        << classifier.error().message;
  }

  test::TempDir dir;
  // Neither file exists here, and the error is about the model: its absence is reported ahead of
  // the description's.
  EXPECT_EQ(Classifier::load(dir / "absent.onnx").error().message,
            "The species classifier " + (dir / "absent.onnx").string() + " is not there.");
  // With the model present but no alone.json, the missing description becomes the error, and its
  // name is derived from the model's own file name.
  std::filesystem::copy_file(fixture("colour_means.onnx"), dir / "alone.onnx");
  EXPECT_EQ(Classifier::load(dir / "alone.onnx").error().message,
            "Cannot read the classifier description \"" + (dir / "alone.json").string() +
                "\": No such file or directory");
}

}  // namespace
}  // namespace veldari::classifier
