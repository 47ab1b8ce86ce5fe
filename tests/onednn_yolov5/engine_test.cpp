// The oneDNN engine against a float64 reference and against OpenCV on the same models: raw
// output tensors to float rounding, the same detections.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "onednn_yolov5/detector.hpp"
#include "onednn_yolov5/difference.hpp"
#include "onednn_yolov5/network.hpp"
#include "opencv_yolov5/blob_detector.hpp"
#include "opencv_yolov5/input.hpp"
#include "opencv_yolov5/model.hpp"
#include "opencv_yolov5/output_detections.hpp"

namespace o = veldari::onednn_yolov5;
namespace y = veldari::opencv_yolov5;

namespace {

const std::string FIXTURES = VELDARI_FIXTURE_DIR;
// Bounds the relative difference of raw tensors in expect_close, but the absolute difference of
// box and confidence values in within.
constexpr double TOLERANCE = 1e-5;

// A failed load is recorded without ending the test, since gtest's ASSERT macros cannot be used in
// a function that returns a value. The caller gets null and has to check it before use.
std::unique_ptr<o::Network> load(const std::string& path, cv::Size size, int threads = 2) {
  auto net = o::Network::load(path, size, threads);
  EXPECT_TRUE(net) << net.error().message;
  return net ? std::move(*net) : nullptr;
}

// The input family_model.reference_input() describes: ((3x + 5y + 7c) mod 17) / 16.
cv::Mat reference_blob() {
  // Filled through one running pointer, so the loops must nest as channel, row, column, the order
  // of the blob's memory. At c = 1, yy = 2, x = 3 the sum is 9 + 10 + 7 = 26, 26 mod 17 is 9, and
  // the value is 9/16 = 0.5625. Sixteenths are exact in a float, so the input itself adds no
  // rounding error.
  const int sizes[] = {1, 3, 1280, 1280};
  cv::Mat blob(4, sizes, CV_32F);
  float* p = blob.ptr<float>();
  for (int c = 0; c < 3; ++c) {
    for (int yy = 0; yy < 1280; ++yy) {
      for (int x = 0; x < 1280; ++x) *p++ = static_cast<float>((3 * x + 5 * yy + 7 * c) % 17) / 16;
    }
  }
  return blob;
}

// A picture with smooth colour and edges, made into a blob as a run makes it.
cv::Mat photo_blob(cv::Size input, int seed, y::Scoring scoring = y::Scoring::objectness) {
  // The seed fixes the circles; the noise under them comes from OpenCV's default generator, whose
  // state depends on earlier calls. Two calls with one seed can therefore differ, so a comparison
  // has to make the blob once and give that same blob to both sides.
  cv::Mat image(960, 1280, CV_8UC3);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
  // With a kernel size of 0x0 OpenCV works the size out from the sigma, 9.
  cv::GaussianBlur(image, image, cv::Size(0, 0), 9);
  for (int k = 0; k < 6; ++k) {
    cv::circle(image, cv::Point(rng.uniform(0, 1280), rng.uniform(0, 960)), rng.uniform(20, 200),
               cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
               cv::FILLED);
  }
  cv::Mat blob;
  y::BlobMaker().make(image, input, blob, scoring);
  return blob;
}

// Reads the model anew on each call, so no state passes from one comparison to the next. The clone
// gives the caller a tensor of its own that does not depend on the network, which ends with this
// function.
cv::Mat opencv_output(const std::string& path, const cv::Mat& blob) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(path);
  net.setInput(blob);
  std::vector<cv::Mat> outputs;
  net.forward(outputs, net.getUnconnectedOutLayersNames());
  return outputs.front().clone();
}

void expect_close(const cv::Mat& a, const cv::Mat& b, const std::string& what) {
  // A shape mismatch ends just this helper and not the calling test, because ASSERT returns from
  // the function it stands in. The differences are printed on success too, which shows how much of
  // the tolerance is used up.
  const auto d = o::difference(a, b);
  ASSERT_TRUE(d.same_shape) << what;
  std::printf("%s: largest absolute difference %.3g, largest relative %.3g\n", what.c_str(),
              d.largest_absolute, d.largest_relative);
  EXPECT_LE(d.largest_relative, TOLERANCE) << what << " at element " << d.at;
}

// The class must be equal and each number within TOLERANCE. A NaN on either side fails its
// comparison, so such a detection matches nothing.
bool within(const y::YoloDetection& p, const y::YoloDetection& q) {
  return p.class_index == q.class_index && std::abs(p.x - q.x) <= TOLERANCE &&
         std::abs(p.y - q.y) <= TOLERANCE && std::abs(p.width - q.width) <= TOLERANCE &&
         std::abs(p.height - q.height) <= TOLERANCE &&
         std::abs(p.confidence - q.confidence) <= TOLERANCE;
}

// The same detections, each matched by one of the other list within the tolerance. Two
// candidates whose confidences differ by less than float rounding may come out in either
// order, so a detection is looked for nearby in the other list, not at its own place.
void expect_same_detections(const y::YoloImageDetections& a, const y::YoloImageDetections& b,
                            const std::string& what) {
  EXPECT_EQ(a.file, b.file);
  EXPECT_EQ(a.image_width, b.image_width);
  EXPECT_EQ(a.image_height, b.image_height);
  // Equal counts make the one-way search below enough: each detection of b can be taken once, so
  // if every one of a finds a partner, none of b is left over.
  ASSERT_EQ(a.detections.size(), b.detections.size()) << what;
  std::vector<bool> taken(b.detections.size(), false);
  for (std::size_t i = 0; i < a.detections.size(); ++i) {
    bool found = false;
    // Looks up to eight places to either side: i = 20 searches 12 to 28, i = 3 searches 0 to 11,
    // cut off at the end of the list. The test for i >= 8 keeps the unsigned subtraction from
    // wrapping round.
    for (std::size_t j = i >= 8 ? i - 8 : 0; !found && j < std::min(i + 9, taken.size()); ++j) {
      // Marking the partner as taken stops two nearly equal detections of a from both matching the
      // same one of b.
      if (!taken[j] && within(a.detections[i], b.detections[j])) found = taken[j] = true;
    }
    const auto& p = a.detections[i];
    EXPECT_TRUE(found) << what << ": detection " << i << " (class " << p.class_index << ", " << p.x
                       << " " << p.y << " " << p.width << " " << p.height << ", " << p.confidence
                       << ") has no match";
  }
}

}  // namespace

TEST(OnednnEngine, FamilyModelGivesTheReferenceOutput) {
  auto net = load(FIXTURES + "/family.onnx", cv::Size(1280, 1280));
  ASSERT_TRUE(net);
  std::ifstream in(FIXTURES + "/family_expected.bin", std::ios::binary);
  const int sizes[] = {1, 24000, 8};
  cv::Mat expected(3, sizes, CV_32F);
  // 24000 rows of 8 floats are 768000 bytes, read straight into the matrix in the machine's own
  // float format. A short file sets the stream's fail state, which the next line checks.
  in.read(reinterpret_cast<char*>(expected.data), static_cast<std::streamsize>(24000 * 8 * 4));
  ASSERT_TRUE(in) << "family_expected.bin is short";
  const cv::Mat blob = reference_blob();
  auto out = net->forward(blob);
  ASSERT_TRUE(out) << out.error().message;
  expect_close(*out, expected, "oneDNN against the float64 reference");
  // OpenCV is held to the same reference to help place a fault: if both comparisons fail, suspect
  // the blob or the expected file; if just the first does, the oneDNN engine.
  expect_close(opencv_output(FIXTURES + "/family.onnx", blob), expected,
               "OpenCV against the float64 reference");
}

TEST(OnednnEngine, EnginesAgreeOnTheFixtureModels) {
  struct Case {
    const char* file;
    int input;
  };
  // family: every node type the engine takes; p6_small: the shipped network's structure.
  for (const Case c : {Case{"family.onnx", 1280}, Case{"p6_small.onnx", 640}}) {
    const std::string path = FIXTURES + "/" + c.file;
    const cv::Size input(c.input, c.input);
    auto net = load(path, input);
    ASSERT_TRUE(net);
    for (const auto scoring : {y::Scoring::objectness, y::Scoring::yolov5}) {
      const cv::Mat blob = photo_blob(input, 3, scoring);
      const cv::Mat reference = opencv_output(path, blob);
      auto out = net->forward(blob);
      ASSERT_TRUE(out) << out.error().message;
      expect_close(*out, reference, std::string(c.file) + " outputs");
      for (const float threshold : {0.1f, 0.3f}) {
        // Both tensors go through the same decoding with the same arguments, so a difference in
        // the detections stems from the tensors. The scoring must be the one the blob was made
        // with.
        auto a = y::detections_from_output(reference, "photo.jpg", cv::Size(1280, 960), input,
                                           threshold, 0.45f, scoring);
        auto b = y::detections_from_output(*out, "photo.jpg", cv::Size(1280, 960), input, threshold,
                                           0.45f, scoring);
        ASSERT_TRUE(a && b);
        expect_same_detections(*a, *b, std::string(c.file) + " at " + std::to_string(threshold));
      }
    }
  }
}

TEST(OnednnEngine, DetectorMatchesTheOpenCvDetector) {
  const std::string path = FIXTURES + "/family.onnx";
  y::DetectSettings settings;
  settings.threads = 2;
  auto model = y::YoloModel::new_from_file(path, 1280, 1280);
  ASSERT_TRUE(model);
  y::NetworkDetector reference(std::move(*model), settings);
  o::OnednnDetector detector(load(path, cv::Size(1280, 1280)), settings);
  for (int seed = 1; seed <= 3; ++seed) {
    const cv::Mat blob = photo_blob(cv::Size(1280, 1280), seed);
    // cv::Size takes the width first: this is the 960-row, 1280-column picture photo_blob draws.
    auto a = reference.detect(blob, "a.jpg", cv::Size(1280, 960));
    auto b = detector.detect(blob, "a.jpg", cv::Size(1280, 960));
    ASSERT_TRUE(a && b);
    // Two empty lists would also agree, so the comparison counts only if something was found.
    EXPECT_FALSE(a->detections.empty()) << "the fixture gives detections on photo " << seed;
    expect_same_detections(*a, *b, "photo " + std::to_string(seed));
  }
}

TEST(OnednnEngine, PassesLeaveNothingBehind) {
  // Buffers are shared by tensors and kept from pass to pass: a pass must not depend on the one
  // before it, bit for bit.
  const std::string path = FIXTURES + "/p6_small.onnx";
  const cv::Size input(640, 640);
  auto used = load(path, input);
  auto fresh = load(path, input);
  ASSERT_TRUE(used && fresh);
  const cv::Mat first = photo_blob(input, 11), second = photo_blob(input, 12);
  // The output of this pass is not looked at; it is there to leave the first picture's values in
  // the buffers of `used`.
  ASSERT_TRUE(used->forward(first));
  auto a = used->forward(second);
  ASSERT_TRUE(a);
  const cv::Mat after_another = a->clone();
  auto b = fresh->forward(second);
  ASSERT_TRUE(b);
  // The largest absolute difference must be exactly 0; TOLERANCE does not apply, as both networks
  // run the same code with the same thread count.
  EXPECT_EQ(cv::norm(after_another, *b, cv::NORM_INF), 0.0);
}

TEST(OnednnEngine, RefusesABlobOfAnotherShape) {
  auto net = load(FIXTURES + "/family.onnx", cv::Size(1280, 1280));
  ASSERT_TRUE(net);
  // Right in type, batch and channels, wrong in height and width alone. It holds 1228800 floats
  // where the network takes 4915200, so running it regardless would read past its end.
  const cv::Mat small = photo_blob(cv::Size(640, 640), 1);
  auto out = net->forward(small);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "the blob is not a 1x3x1280x1280 float tensor");
}
