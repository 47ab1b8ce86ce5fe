// Both results files of one realistic list, read back by Python's csv and json modules
// (tests/exports/read_back.py, which knows the same list and what each file must hold).
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>

#include "exports/csv.hpp"
#include "exports/json.hpp"
#include "support.hpp"

namespace veldari::exports {
namespace {

using testing::detection;
using testing::failed;
using testing::image;

// Keep in step with expected_list() in read_back.py.
std::vector<structures::VeldariImageDetections> realistic_list() {
  // Picked to strain both formats: commas, quotes and line breaks inside fields, backslashes,
  // control characters, a byte that is not UTF-8, and a confidence small enough for exponent form.
  std::vector<structures::VeldariImageDetections> list = {
      image("cam1/IMG_0001.JPG", 1920, 1080,
            {detection(0.2f, 0.25f, 0.1f, 0.3f, 0, 0.91f),
             detection(0.6f, 0.5f, 0.05f, 0.1f, 1, 0.42f)}),
      image("cam1/IMG_0002.JPG", 1920, 1080, {}),
      failed("cam2/IMG_0003.JPG",
             "decode failed, \"bad\" marker\nsecond line\r\nthird (code: -215)"),
      image("R\xc3\xa9serve/\xc3\xa9lan, \"grand\"\\back.jpg", 4000, 3000,
            {detection(0.9f, 0.1f, 0.1f, 0.8f, 2, 0.123456789f)}),
      image("ctrl\tname\x01\x1f.png", 640, 480,
            {detection(0.9999f, 0.9999f, 0.0005f, 1.0f, 0, 9e-7f),
             detection(0.0f, 0.0f, 1.0f, 1.0f, 1, 1.0f)}),
      image("bad\xff.jpg", 10, 10, {}),
  };
  // A fixed seed and arithmetic that wraps at 32 bits give the same sequence on each call. The
  // state is local, so two calls build equal lists.
  std::uint32_t state = 2024;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state;
  };
  // Draws the float's bit pattern, not its value. 0x3A800000 is 2^-10, and the largest sum,
  // 0x3F7FFFFF, is the float just below 1. Small magnitudes thus come up as often as large ones,
  // with many different digit counts.
  auto frac = [&next] { return std::bit_cast<float>(0x3A800000u + next() % 0x05000000u); };
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::string name = "site" + std::to_string(i % 7) + "/cam " + std::to_string(i % 3) +
                             "/IMG_" + std::to_string(i) + ".JPG";
    // Hits i = 5, 42, 79 and so on up to 264, eight failed records. They draw nothing, so the
    // sequence does not advance for them.
    if (i % 37 == 5) {
      list.push_back(failed(name, "error " + std::to_string(i) + " (code: -2)"));
      continue;
    }
    auto record = image(name, 1000 + i, 700 + i, {});
    // Gives zero to three detections, so every fourth record has none.
    for (std::uint32_t d = 0; d < i % 4; ++d) {
      // Each draw has its own statement because C++ leaves the evaluation order of function
      // arguments open; drawn inside the call, the values could change places between compilers.
      const float x = frac();
      const float y = frac();
      const float w = frac();
      const float h = frac();
      const std::uint32_t cls = next() % 3;
      // For these records the confidence lies from 2^-25 up to just under 2^-23, about 3e-8 to
      // 1.2e-7. That reaches i = 50, 150 and 250, with two detections each, as 0, 100 and 200 have
      // none. Both branches draw once, so later values do not shift.
      const float conf =
          i % 50 == 0 ? std::bit_cast<float>(0x33000000u + next() % 0x01000000u) : frac();
      record.detections.push_back(detection(x, y, w, h, cls, conf));
    }
    list.push_back(std::move(record));
  }
  return list;
}

class IndependentReader : public testing::ScratchDir {};

TEST_F(IndependentReader, PythonReadsBothFilesBack) {
  const auto csv_path = dir_ / "results.csv";
  const auto json_path = dir_ / "results.json";
  // The list is built afresh for each export. ASSERT stops here on failure, so the script is not
  // run on a missing file.
  ASSERT_TRUE(export_csv(realistic_list(), csv_path).has_value());
  ASSERT_TRUE(export_json(realistic_list(), json_path).has_value());
  const std::string command = std::string("/usr/bin/python3 ") + VELDARI_SOURCE_DIR +
                              "/tests/exports/read_back.py '" + csv_path.string() + "' '" +
                              json_path.string() + "'";
  // The script's exit status is the verdict; the command is printed on failure so that it can be
  // repeated by hand.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace veldari::exports
