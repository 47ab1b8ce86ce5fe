// A run's detector on the engine asked for, and OpenCV in its place when the oneDNN engine
// refuses the model (the refusal said once as a warning).

#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "megadetector/detector.hpp"
#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/input.hpp"

namespace m = veldari::megadetector;
namespace y = veldari::opencv_yolov5;

namespace {

const std::string FIXTURES = VELDARI_FIXTURE_DIR;

// Everything but threads and engine stays at its default, so two loads compared in a test differ
// in the engine alone.
y::DetectSettings settings_for(y::Engine engine) {
  y::DetectSettings s;
  s.threads = 2;
  s.engine = engine;
  return s;
}

// The noise comes from OpenCV's default generator, so a second call gives another picture. The
// test below makes one blob and uses it for every load.
cv::Mat blob() {
  cv::Mat image(480, 640, CV_8UC3);
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::Mat out;
  y::BlobMaker().make(image, cv::Size(1280, 1280), out);
  return out;
}

}  // namespace

TEST(LoadDetector, EachEngineOrOpenCvInItsPlace) {
  struct Case {
    const char* model;
    y::Engine asked, runs;
    std::string warning;  // empty: none
  };
  // The expected warning quotes the full path of the model, so it has to be put together at run
  // time.
  const std::string grid = FIXTURES + "/grid.onnx";
  const Case cases[] = {
      {"family.onnx", y::Engine::onednn, y::Engine::onednn, ""},
      {"family.onnx", y::Engine::opencv, y::Engine::opencv, ""},
      {"grid.onnx", y::Engine::opencv, y::Engine::opencv, ""},
      {"grid.onnx", y::Engine::onednn, y::Engine::opencv,
       "The oneDNN engine does not run the model " + grid +
           " (node 'AveragePool -> pooled' is of type AveragePool, which the oneDNN engine does "
           "not run); it runs on OpenCV"},
  };
  const cv::Mat input = blob();
  for (const auto& c : cases) {
    const std::string path = FIXTURES + "/" + c.model;
    SCOPED_TRACE(path + " asking for " + std::string(y::engine_name(c.asked)));
    auto loaded = m::load_detector(path, settings_for(c.asked));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->engine, c.runs);
    EXPECT_EQ(loaded->warning.value_or(""), c.warning);
    EXPECT_EQ(loaded->input_size, cv::Size(1280, 1280));
    // Whichever engine runs, the detections are OpenCV's (to float rounding).
    auto reference = m::load_detector(path, settings_for(y::Engine::opencv));
    ASSERT_TRUE(reference);
    // The size is that of the picture in blob(): 640 columns by 480 rows, width first.
    auto a = loaded->detector->detect(input, "x.jpg", cv::Size(640, 480));
    auto b = reference->detector->detect(input, "x.jpg", cv::Size(640, 480));
    ASSERT_TRUE(a && b);
    // Stops here on unequal counts, which keeps the index into b in range. The lists are then
    // compared place by place, so their order has to agree as well.
    ASSERT_EQ(a->detections.size(), b->detections.size());
    for (std::size_t i = 0; i < a->detections.size(); ++i) {
      EXPECT_EQ(a->detections[i].class_index, b->detections[i].class_index);
      EXPECT_NEAR(a->detections[i].confidence, b->detections[i].confidence, 1e-5);
      EXPECT_NEAR(a->detections[i].x, b->detections[i].x, 1e-5);
    }
  }
}

TEST(LoadDetector, FailuresAreTheOpenCvLoadsTexts) {
  // A file neither engine can read fails as it always has, whichever engine was asked for.
  for (const std::string name : {"no_such_model.onnx", "not_onnx.onnx", "truncated.onnx"}) {
    const std::string path = FIXTURES + "/" + name;
    // The expected text is taken from the OpenCV load itself and not written out, so the test does
    // not depend on OpenCV's wording.
    const auto expected = m::load_network(path);
    ASSERT_FALSE(expected);
    for (const auto engine : {y::Engine::opencv, y::Engine::onednn}) {
      auto loaded = m::load_detector(path, settings_for(engine));
      ASSERT_FALSE(loaded) << name;
      // With oneDNN asked for, the caller must still see the OpenCV load's message and not the
      // first engine's refusal.
      EXPECT_EQ(loaded.error().message, expected.error().message) << name;
    }
  }
}
