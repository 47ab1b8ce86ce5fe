// Model loading (with the backend seam) and real forward passes through the fixture models.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "grid_reference.hpp"
#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/decode.hpp"
#include "opencv_yolov5/model.hpp"
#include "opencv_yolov5/suppression.hpp"
#include "support/temp_dir.hpp"
#include "util/diagnostics.hpp"
#include "util/log.hpp"

namespace y = veldari::opencv_yolov5;
namespace t = veldari::test;
using veldari::util::Error;

namespace {

// Captures the diagnostic lines for the duration of a test.
class CaptureDiagnostics {
 public:
  // The stream is installed in the body, when out_ is already constructed. The earlier stream is
  // remembered first so that the destructor can put it back.
  CaptureDiagnostics() : previous_(veldari::util::diagnostics()) {
    veldari::util::set_diagnostics(&out_);
  }
  // The destructor body runs before the members are destroyed, so the global pointer has left out_
  // by the time that stream goes away.
  ~CaptureDiagnostics() { veldari::util::set_diagnostics(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostream* previous_;
  std::ostringstream out_;
};

// Records the log records emitted while it lives.
class CaptureLog {
 public:
  // The sink holds this object's address, so the object has to stay where it was built until its
  // destructor clears the sink.
  CaptureLog() {
    veldari::util::log::set_sink(
        [this](veldari::util::log::Level, std::string_view module, std::string_view text) {
          records.push_back(std::string(module) + ": " + std::string(text));
        });
  }
  // Installs an empty sink instead of restoring an earlier one, so these captures do not nest the
  // way CaptureDiagnostics does.
  ~CaptureLog() { veldari::util::log::set_sink({}); }
  std::vector<std::string> records;
};

y::YoloModel load(const std::string& name) {
  auto model = y::YoloModel::new_from_file(t::fixture(name), 1280, 1280);
  if (!model) ADD_FAILURE() << name << ": " << model.error().message;
  return std::move(*model);
}

std::string write_image(const t::TempDir& dir, const std::string& name, const cv::Mat& image) {
  const std::string path = (dir.path() / name).string();
  // The fatal ASSERT macros need a function that returns void. Here the failure is recorded and
  // the path is still returned, so the caller's own checks run on.
  if (!cv::imwrite(path, image)) ADD_FAILURE() << "cannot write " << path;
  return path;
}

// Builds a zero-filled float tensor of one batch entry with n rows of c columns, the
// three-dimensional shape decode_output expects.
cv::Mat tensor(int n, int c) {
  const int sizes[] = {1, n, c};
  return cv::Mat(3, sizes, CV_32F, cv::Scalar(0));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loading

TEST(ModelLoading, MissingFile) {
  const std::string path = t::fixture("no-such-model.onnx");
  auto loaded = veldari::megadetector::load_model(path);
  ASSERT_FALSE(loaded);
  // load_model reports a missing file in its own words, ahead of anything OpenCV would say about
  // it.
  EXPECT_EQ(loaded.error(), Error("Model file not found: " + path));

  // Below load_model, OpenCV's own read error is passed on with its code.
  auto direct = y::YoloModel::new_from_file(path, 1280, 1280);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().code.has_value());
  EXPECT_NE(direct.error().message.find(path), std::string::npos) << direct.error().message;
}

TEST(ModelLoading, BrokenFilesAreErrors) {
  for (const char* name : {"empty.onnx", "truncated.onnx", "not_onnx.onnx"}) {
    SCOPED_TRACE(name);
    auto loaded = veldari::megadetector::load_model(t::fixture(name));
    ASSERT_FALSE(loaded);
    // Unlike a missing file, these exist and get as far as the parser, so the error must carry the
    // code of the exception behind it.
    EXPECT_TRUE(loaded.error().code.has_value());
    EXPECT_FALSE(loaded.error().message.empty());
  }
}

TEST(ModelLoading, LoadModelFixesInputSizeAndLogsDeviceCount) {
  // The capture has to exist before the first load, since the device count is logged while
  // loading.
  CaptureLog log;
  auto first = veldari::megadetector::load_model(t::fixture("grid.onnx"));
  auto second = veldari::megadetector::load_model(t::fixture("grid.onnx"));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first->input_size, cv::Size(1280, 1280));
  // This machine's OpenCV has no CUDA device; each load asks again.
  EXPECT_EQ(log.records,
            (std::vector<std::string>{"opencv_yolov5::model: CUDA enabled device count: 0",
                                      "opencv_yolov5::model: CUDA enabled device count: 0"}));
}

// Runs the choice of compute device against fake callbacks, so the CUDA path is covered on a
// machine without such a device. A count of zero or less leaves the network's backend and target
// alone; a positive count sets the backend first, then the target, and the first failure ends the
// sequence.
TEST(ModelLoading, BackendChoice) {
  struct Case {
    const char* name;
    int devices;
    bool count_fails, backend_fails, target_fails;
    // The numbers in these strings are the integer values of the cv::dnn::Backend and
    // cv::dnn::Target enumerators passed to the callbacks.
    std::vector<std::string> calls;  // the seam calls, in order
    bool ok;
  };
  const std::vector<Case> cases = {
      {"no device", 0, false, false, false, {"count"}, true},
      {"negative count", -1, false, false, false, {"count"}, true},
      {"one device", 1, false, false, false, {"count", "backend 5", "target 6"}, true},
      {"two devices", 2, false, false, false, {"count", "backend 5", "target 6"}, true},
      {"query fails", 0, true, false, false, {"count"}, false},
      {"backend fails", 1, false, true, false, {"count", "backend 5"}, false},
      {"target fails", 1, false, false, true, {"count", "backend 5", "target 6"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    CaptureLog log;
    // Throws the exception type OpenCV itself uses; new_from_network has to turn it into an error
    // value and not let it escape.
    const auto fail = [](const char* what) {
      throw cv::Exception(cv::Error::GpuApiCallError, what, "fake", "fake.cpp", 1);
    };
    y::ComputeBackend backend{
        [&] {
          calls.push_back("count");
          if (c.count_fails) fail("count failed");
          return c.devices;
        },
        [&](cv::dnn::Net&, cv::dnn::Backend b) {
          calls.push_back("backend " + std::to_string(static_cast<int>(b)));
          if (c.backend_fails) fail("backend failed");
        },
        [&](cv::dnn::Net&, cv::dnn::Target tg) {
          calls.push_back("target " + std::to_string(static_cast<int>(tg)));
          if (c.target_fails) fail("target failed");
        },
    };
    // An empty network is enough because the fake callbacks ignore their Net argument. The unequal
    // sides, 640 and 480, would reveal a swap of width and height.
    auto model = y::YoloModel::new_from_network(cv::dnn::Net(), 640, 480, backend);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(model.has_value(), c.ok);
    if (model) {
      EXPECT_EQ(model->input_size, cv::Size(640, 480));
      // The count is logged as it was returned, so the negative case expects -1 in the text and
      // not 0.
      EXPECT_EQ(log.records,
                std::vector<std::string>{"opencv_yolov5::model: CUDA enabled device count: " +
                                         std::to_string(c.devices)});
    } else {
      EXPECT_EQ(model.error().code, cv::Error::GpuApiCallError);
      EXPECT_NE(model.error().message.find("failed"), std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Inference

TEST(Detect, OneBrightCellGivesOneKnownDetection) {
  t::TempDir dir;
  // Cell row 2, column 3: white gives class 0, red class 2, magenta class 1.
  struct Case {
    // OpenCV channel order is blue, green, red, so {0, 0, 255} is red and {255, 0, 255} is
    // magenta.
    cv::Scalar bgr;
    std::uint32_t class_index;
  };
  auto model = load("grid.onnx");
  CaptureDiagnostics diag;
  for (const Case& c : {Case{{255, 255, 255}, 0}, Case{{0, 0, 255}, 2}, Case{{255, 0, 255}, 1}}) {
    const std::string path = write_image(dir, "cell.png", t::image_with_cell(2, 3, c.bgr));
    auto r = model.detect(path, 0.1f, 0.45f);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->file, path);
    EXPECT_EQ(r->image_width, 1280);
    EXPECT_EQ(r->image_height, 1280);
    ASSERT_EQ(r->detections.size(), 1u);
    const y::YoloDetection& d = r->detections[0];
    // Cells are 160 pixels wide, so column 3 has its centre at 560. A box 480 wide (0.375 of 1280)
    // starts at 560 - 240 = 320, which is 0.25. Row 2 has its centre at 400, giving 160 / 1280 =
    // 0.125. These fractions are exact in binary, so plain equality works.
    EXPECT_EQ(d.x, 0.25f);
    EXPECT_EQ(d.y, 0.125f);
    EXPECT_EQ(d.width, 0.375f);
    EXPECT_EQ(d.height, 0.375f);
    EXPECT_EQ(d.class_index, c.class_index);
    EXPECT_EQ(d.confidence, 1.0f);
  }
}

TEST(Detect, FileNameThatIsNotUtf8) {
  t::TempDir dir;
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The hyphen is needed: a hex escape swallows
  // every hex digit after it, and c, a and f are all hex digits.
  const std::string path =
      write_image(dir, "\xff\xfe-caf\xe9.png", t::image_with_cell(7, 7, {0, 0, 255}));
  auto model = load("grid.onnx");
  CaptureDiagnostics diag;
  auto r = model.detect(path, 0.1f, 0.45f);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->file, path);
  ASSERT_EQ(r->detections.size(), 1u);
  // The bottom-right cell: its box reaches past the right and bottom edges, uncut.
  EXPECT_EQ(r->detections[0].x, 0.75f);
  // 0.75 + 0.375 = 1.125, so the right edge lies beyond 1 and the width still keeps its full
  // value.
  EXPECT_EQ(r->detections[0].width, 0.375f);
  EXPECT_EQ(r->detections[0].class_index, 2u);
}

TEST(Detect, NothingAboveThresholdIsAnEmptySuccess) {
  t::TempDir dir;
  auto model = load("grid.onnx");
  CaptureDiagnostics diag;
  // Black, and pure blue (which only reaches the network's red channel if red and blue were
  // not swapped).
  for (const cv::Scalar& bgr : {cv::Scalar(0, 0, 0), cv::Scalar(255, 0, 0)}) {
    cv::Mat image(480, 640, CV_8UC3, bgr);
    const std::string path = write_image(dir, "plain.jpg", image);
    auto r = model.detect(path, 0.1f, 0.45f);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->detections.empty());
    // The reported size is that of the file's image, not the 1280 x 1280 network input.
    EXPECT_EQ(r->image_width, 640);
    EXPECT_EQ(r->image_height, 480);
  }
}

TEST(Detect, MatchesTheGridFunctionOnAMixedImage) {
  t::TempDir dir;
  // Each cell is partly covered, from its top, by one of the seven non-black colours: a band
  // of 20 * k rows gives the cell a mean of exactly k / 8 in each of the colour's channels, so
  // the network's sums are exact and the rows can be compared bit for bit. Many cells share a
  // confidence, which exercises the order of ties (later row first) in a real forward pass.
  cv::Mat image(1280, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::RNG rng(7);
  for (int cr = 0; cr < 8; ++cr) {
    for (int cc = 0; cc < 8; ++cc) {
      // The upper bound of uniform is exclusive: colour runs from 1 to 7 and band from 0 to 8. Bit
      // 0 of colour is blue, bit 1 green and bit 2 red, so 5 gives magenta. The fixed seed makes
      // each run draw the same image.
      const int colour = rng.uniform(1, 8), band = rng.uniform(0, 9);
      const cv::Scalar bgr((colour & 1) * 255, (colour >> 1 & 1) * 255, (colour >> 2 & 1) * 255);
      // A band of 0 leaves the cell black, and a band of 8 covers all 160 rows.
      if (band > 0) image(cv::Rect(cc * 160, cr * 160, 160, 20 * band)).setTo(bgr);
    }
  }
  // PNG is lossless, so detect reads back exactly the pixels that grid_rows is given below. JPEG
  // would break the bit-for-bit comparison.
  const std::string path = write_image(dir, "mixed.png", image);
  auto model = load("grid.onnx");
  CaptureDiagnostics diag;

  // The reference goes through the project's own decoding, filtering and suppression, so a
  // difference points at image loading, the forward pass or how detect joins the steps. The rows
  // do not depend on the threshold and are decoded once.
  auto rows = y::decode_output(t::grid_rows(image, 8), cv::Size(1280, 1280));
  ASSERT_TRUE(rows);
  for (const float threshold : {0.0f, 0.125f, 0.3f, 0.75f}) {
    SCOPED_TRACE(threshold);
    auto r = model.detect(path, threshold, 0.45f);
    ASSERT_TRUE(r) << r.error().message;
    const auto expected = y::non_max_suppression(y::filter_by_confidence(*rows, threshold), 0.45f);
    // An empty reference would let the loop below pass without comparing anything.
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(r->detections.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r->detections[i].x, expected[i].x);
      EXPECT_EQ(r->detections[i].y, expected[i].y);
      EXPECT_EQ(r->detections[i].width, expected[i].width);
      EXPECT_EQ(r->detections[i].height, expected[i].height);
      EXPECT_EQ(r->detections[i].class_index, expected[i].class_index);
      EXPECT_EQ(r->detections[i].confidence, expected[i].confidence);
    }
  }
}

TEST(Detect, StretchesTheWholeImageWithoutPadding) {
  t::TempDir dir;
  // 320 x 240: cells of 40 x 30 pixels. With letterboxing the patch would land in another cell.
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
  // Column 3, row 2 of the 8 x 8 grid, the same cell as in OneBrightCellGivesOneKnownDetection.
  // The expected fractions are therefore the same although the image has another size and shape.
  image(cv::Rect(3 * 40, 2 * 30, 40, 30)).setTo(cv::Scalar(255, 255, 255));
  const std::string path = write_image(dir, "small.png", image);
  auto model = load("grid.onnx");
  CaptureDiagnostics diag;
  auto r = model.detect(path, 0.5f, 0.45f);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->image_width, 320);
  EXPECT_EQ(r->image_height, 240);
  ASSERT_EQ(r->detections.size(), 1u);
  EXPECT_EQ(r->detections[0].x, 0.25f);
  EXPECT_EQ(r->detections[0].y, 0.125f);
  // Bilinear stretching blurs the patch's edges a little.
  const float expected = t::grid_rows(image, 8).at<float>(0, 2 * 8 + 3, 4);
  // Makes sure the blur really lowers the value; at exactly 1 the comparison below would not
  // exercise the interpolation.
  EXPECT_LT(expected, 1.0f);
  EXPECT_NEAR(r->detections[0].confidence, expected, 1e-4);
  // The second line is the size of the decoded image, the third the size it is stretched to for
  // the network.
  EXPECT_EQ(diag.text(), "image path: " + path + "\nimage size: 320 240\n1280 1280\n");
}

TEST(Detect, WritesThreeLinesThenFailsWithAPlainReasonOnAnUndecodableFile) {
  t::TempDir dir;
  auto model = load("grid.onnx");
  const std::string empty = (dir.path() / "empty.jpg").string();
  std::ofstream(empty).close();
  std::ofstream((dir.path() / "text.png").string()) << "not an image";
  // A PNG cut in half: libpng stops with an error, so nothing is decoded.
  std::vector<uchar> png;
  cv::imencode(".png", t::image_with_cell(1, 1, {255, 255, 255}), png);
  const std::string truncated = (dir.path() / "truncated.png").string();
  std::ofstream(truncated, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()),
             static_cast<std::streamsize>(png.size() / 2));

  // This path is never created, so opening it fails with the system's own message.
  const std::string vanished = (dir.path() / "vanished.jpg").string();
  const std::pair<std::string, std::string> cases[] = {
      {empty, "the file is empty"},
      {(dir.path() / "text.png").string(), "not a JPEG or PNG image"},
      {vanished, "Cannot open \"" + vanished + "\": No such file or directory"},
      {truncated, "the image data ends early"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    // A fresh capture for each file, so the text compared below holds the lines of one call only.
    CaptureDiagnostics diag;
    auto r = model.detect(path, 0.1f, 0.45f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, reason);
    EXPECT_FALSE(r.error().code);  // no library's exception behind it
    // The lines are written even though the call fails. With nothing decoded the image size reads
    // 0 0, while the network size stays the same.
    EXPECT_EQ(diag.text(), "image path: " + path + "\nimage size: 0 0\n1280 1280\n");
  }
}

// What a folder may hold in a photo's place after discovery: each is refused before any decode,
// without waiting on a pipe, as a failed record with a plain reason.
TEST(Detect, RefusesWhatIsNotAPhotoBeforeDecoding) {
  t::TempDir dir;
  auto model = load("grid.onnx");
  const std::string pipe = (dir.path() / "pipe.jpg").string();
  // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
  // detect that opened it first would hang the test. The .jpg ending makes the name look like a
  // photo.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  std::filesystem::create_directory(dir.path() / "folder.jpg");
  const std::string folder = (dir.path() / "folder.jpg").string();
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const Case& c :
       {Case{pipe, "not a regular file: " + pipe}, Case{folder, "not a regular file: " + folder}}) {
    SCOPED_TRACE(c.path);
    auto r = model.detect(c.path, 0.1f, 0.45f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.reason);
    // The refusal comes from the project's own check, so there is no OpenCV code to pass on.
    EXPECT_FALSE(r.error().code);
  }
}

TEST(Detect, OutputLayouts) {
  t::TempDir dir;
  const std::string magenta = write_image(dir, "m.png", t::image_with_cell(0, 0, {255, 0, 255}));
  CaptureDiagnostics diag;

  // No class columns: the class index is 0.
  auto five = load("grid_five_columns.onnx").detect(magenta, 0.5f, 0.45f);
  ASSERT_TRUE(five) << five.error().message;
  ASSERT_EQ(five->detections.size(), 1u);
  EXPECT_EQ(five->detections[0].class_index, 0u);
  // Reaching past the top-left corner: moved to 0 with its full size, not cut.
  EXPECT_EQ(five->detections[0].x, 0.0f);
  EXPECT_EQ(five->detections[0].y, 0.0f);
  EXPECT_EQ(five->detections[0].width, 0.375f);

  // A fourth class has no label: the detector reports it (the run's records drop it, see
  // main::from_yolo).
  auto four_classes = load("grid_four_classes.onnx").detect(magenta, 0.5f, 0.45f);
  ASSERT_TRUE(four_classes) << four_classes.error().message;
  ASSERT_EQ(four_classes->detections.size(), 1u);
  EXPECT_EQ(four_classes->detections[0].class_index, 3u);

  auto four = load("grid_four_columns.onnx").detect(magenta, 0.5f, 0.45f);
  ASSERT_FALSE(four);
  // The range excludes its upper end: four columns have indices 0 to 3, and the confidence is read
  // from column 4.
  EXPECT_EQ(four.error(), Error("Index: 4 out of bounds: 0..4", cv::Error::StsOutOfRange));

  auto rank2 = load("grid_rank2.onnx").detect(magenta, 0.5f, 0.45f);
  ASSERT_FALSE(rank2);
  EXPECT_EQ(rank2.error().code, cv::Error::StsUnmatchedSizes);
}

// Feeds hand-made tensors straight to decode_output, for shapes and types the fixture models do
// not produce. Each case pins both the message and the code.
TEST(Detect, OutputTensorChecks) {
  struct Case {
    const char* name;
    cv::Mat output;
    std::optional<Error> error;  // nullopt: an empty list
  };
  const int rank2[] = {3, 8};
  // The row count is looked at before type and column count: this tensor is 8-bit and has only
  // three columns, yet gives an empty list and no error.
  const int zero_rows[] = {1, 0, 3};
  const int rank4[] = {1, 2, 8, 1};
  // Two rows but no batch entry, so the zero-row shortcut does not apply and taking batch entry 0
  // fails.
  const int no_batch[] = {0, 2, 8};
  const int doubles[] = {1, 2, 8};
  const std::vector<Case> cases = {
      {"zero rows, any other dimension", cv::Mat(3, zero_rows, CV_8U), std::nullopt},
      {"not float", cv::Mat(3, doubles, CV_64F, cv::Scalar(0)),
       Error("Output tensor type is CV_64FC1, expected CV_32FC1", cv::Error::StsUnmatchedFormats)},
      {"two dimensions", cv::Mat(2, rank2, CV_32F, cv::Scalar(0)),
       Error("Output tensor has 2 dimensions, expected 3", cv::Error::StsUnmatchedSizes)},
      {"four dimensions", cv::Mat(4, rank4, CV_32F, cv::Scalar(0)),
       Error("Output tensor has 4 dimensions, expected 3", cv::Error::StsUnmatchedSizes)},
      {"no dimensions", cv::Mat(),
       Error("Output tensor has 0 dimension(s); a row count needs at least 2",
             cv::Error::StsUnmatchedSizes)},
      {"no batch entry", cv::Mat(3, no_batch, CV_32F),
       Error("Index: 0 out of bounds: 0..0", cv::Error::StsOutOfRange)},
      {"two columns", tensor(3, 2),
       Error("Index: 2 out of bounds: 0..2", cv::Error::StsOutOfRange)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = y::decode_output(c.output, cv::Size(1280, 1280));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(r->empty());
    }
  }

  // A network that returns no output tensors ends in an error value, not in a read past the end of
  // the list.
  auto none = y::first_output({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error("Index: 0 out of bounds: 0..0", cv::Error::StsOutOfRange));
}
