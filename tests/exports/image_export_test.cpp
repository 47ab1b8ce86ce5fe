// The image-set export: argument decoding, selection, rectangle geometry, and whole exports
// read back with ImageMagick and exiftool.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports/image.hpp"
#include "exports/image_geometry.hpp"
#include "support/image_tools.hpp"
#include "support/temp_dir.hpp"
#include "util/image/magic_image.hpp"

namespace veldari {
namespace {

namespace fs = std::filesystem;
using exports::DrawCriteria;
using exports::FilterCriteria;
using exports::IncludeCriteria;
using nlohmann::json;
using structures::VeldariDetection;
using structures::VeldariImageDetections;
using test::quote;
using test::run;

constexpr IncludeCriteria In = IncludeCriteria::Include;
constexpr IncludeCriteria It = IncludeCriteria::Intersect;
constexpr IncludeCriteria Ex = IncludeCriteria::Exclude;

// x, y, w and h are fractions of the image size, measured from the top left corner. They have
// defaults because the selection tests care only about the class: 0 is treated as animal, 1 as
// human and 2 as vehicle.
VeldariDetection det(std::uint32_t class_index, float x = 0.1f, float y = 0.1f, float w = 0.2f,
                     float h = 0.2f) {
  return VeldariDetection{x, y, w, h, class_index, 0.9f};
}

VeldariImageDetections record(std::string file, std::vector<VeldariDetection> detections = {}) {
  VeldariImageDetections r;
  r.file = std::move(file);
  // The stored size is nominal. The whole-export tests use files of other sizes and expect boxes
  // scaled to the real file: 0.25 of a 40 pixel wide image is column 10, not 25.
  r.image_width = 100;
  r.image_height = 100;
  r.detections = std::move(detections);
  return r;
}

// --- Selection -------------------------------------------------------------------------------

struct SelectionCase {
  const char* what;
  // The four criteria stand for animal, human, vehicle and empty, in that order.
  FilterCriteria filter;
  std::vector<std::uint32_t> classes;  // one detection per entry
  // Gives the record an error text while leaving its detections in place, to show that the error
  // takes precedence.
  bool failed;
  bool selected;
};

// The rule these cases pin down: an image is selected when at least one category it contains is
// set to Include and none is set to Exclude. Intersect neither selects nor rejects. A record with
// an error has only the empty category, whatever its detections say, and a class without a label
// belongs to no category, yet keeps the image from being empty.
TEST(ImageExportSelection, FollowsIncludeExcludeAndIgnoresIntersect) {
  const FilterCriteria animals{In, It, It, It};
  const FilterCriteria animals_no_humans{In, Ex, It, It};
  const FilterCriteria empty_only{It, It, It, In};
  const FilterCriteria all_intersect{It, It, It, It};
  const FilterCriteria all_exclude{Ex, Ex, Ex, Ex};
  const FilterCriteria vehicles_or_humans{It, In, In, Ex};
  const std::vector<SelectionCase> cases = {
      {"animal", animals, {0}, false, true},
      {"animal and human", animals, {1, 0}, false, true},
      {"human only", animals, {1}, false, false},
      {"empty", animals, {}, false, false},
      {"animal and human, humans excluded", animals_no_humans, {0, 1}, false, false},
      {"animal, humans excluded", animals_no_humans, {0, 0}, false, true},
      {"empty, empty included", empty_only, {}, false, true},
      {"failed counts as empty", empty_only, {}, true, true},
      {"failed record is never an animal", animals, {0}, true, false},
      {"unlabelled class is not empty", empty_only, {7}, false, false},
      {"unlabelled class counts for nothing", animals, {7}, false, false},
      {"animal, all intersect", all_intersect, {0}, false, false},
      {"empty, all intersect", all_intersect, {}, false, false},
      {"animal, all exclude", all_exclude, {0}, false, false},
      {"vehicle", vehicles_or_humans, {2}, false, true},
      {"human and vehicle", vehicles_or_humans, {1, 2}, false, true},
      {"empty excluded", vehicles_or_humans, {}, false, false},
  };
  for (const auto& c : cases) {
    VeldariImageDetections r = record("x.jpg");
    // For "human and vehicle" this adds classes 1 and 2. Both are included by vehicles_or_humans,
    // and the exclusion of empty images does not apply, so the image is selected.
    for (auto k : c.classes) r.detections.push_back(det(k));
    if (c.failed) r.error = "cannot decode (code: -215)";
    EXPECT_EQ(exports::is_selected(r, c.filter), c.selected) << c.what;
  }
}

// --- Geometry --------------------------------------------------------------------------------

TEST(ImageExportGeometry, FractionsTimesSizeTruncated) {
  using exports::PixelBox;
  // 400 x 200: columns 100..299, rows 100..149.
  EXPECT_EQ(exports::displayed_box(det(0, 0.25f, 0.5f, 0.5f, 0.25f), 400, 200),
            (PixelBox{100, 100, 200, 50}));
  // Past the right border: left 200, width 300.
  EXPECT_EQ(exports::displayed_box(det(0, 0.5f, 0.0f, 0.75f, 0.1f), 400, 200),
            (PixelBox{200, 0, 300, 20}));
  // 32-bit float products: 0.3f * 10 is 3.0000001, 0.7f * 10 is 7.0000005; both truncate.
  EXPECT_EQ(exports::displayed_box(det(0, 0.3f, 0.7f, 0.29f, 0.01f), 10, 10),
            (PixelBox{3, 7, 2, 0}));
}

// Converting a float that does not fit the integer type is undefined behaviour in C++, so these
// helpers must settle such values themselves: NaN becomes 0 and anything too large or too small
// becomes the nearest limit.
TEST(ImageExportGeometry, SaturatesOutOfRangeValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(exports::saturate_to_i32(nan), 0);
  // Truncation goes towards zero, so -1.9 gives -1 and not -2.
  EXPECT_EQ(exports::saturate_to_i32(-1.9f), -1);
  EXPECT_EQ(exports::saturate_to_i32(3e9f), INT32_MAX);
  EXPECT_EQ(exports::saturate_to_i32(-inf), INT32_MIN);
  EXPECT_EQ(exports::saturate_to_u32(nan), 0u);
  // The unsigned version has no room below zero, so each negative value ends at 0.
  EXPECT_EQ(exports::saturate_to_u32(-5.0f), 0u);
  EXPECT_EQ(exports::saturate_to_u32(2.9f), 2u);
  EXPECT_EQ(exports::saturate_to_u32(5e9f), UINT32_MAX);
  EXPECT_EQ(exports::saturate_to_u32(inf), UINT32_MAX);
}

TEST(ImageExportGeometry, StoredBoxWithoutOrientationIsTheDisplayedBox) {
  using exports::PixelBox;
  // The last argument is the EXIF orientation; 1 means the pixels are stored the way they are
  // shown, so no turning is involved.
  EXPECT_EQ(exports::stored_box(det(0, 0.25f, 0.5f, 0.5f, 0.25f), 400, 200, 1),
            (PixelBox{100, 100, 200, 50}));
  // A zero-sized box keeps one pixel; one reaching past the border is pulled in to just
  // outside, which draws the same pixels.
  EXPECT_EQ(exports::stored_box(det(0, 0.5f, 0.5f, 0.0f, 0.0f), 400, 200, 1),
            (PixelBox{200, 100, 1, 1}));
  // The box starts at column 200 and would be 300 wide, ending at column 499. Width 201 puts its
  // right edge at column 400, one past the last column 399, so that edge stays invisible instead
  // of being drawn on the border.
  EXPECT_EQ(exports::stored_box(det(0, 0.5f, 0.0f, 0.75f, 0.1f), 400, 200, 1),
            (PixelBox{200, 0, 201, 20}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each NaN turns into 0, and the zero width and height are then raised to one pixel.
  EXPECT_EQ(exports::stored_box(det(0, nan, nan, nan, nan), 400, 200, 1), (PixelBox{0, 0, 1, 1}));
}

// --- Whole exports ---------------------------------------------------------------------------

// A black 8-bit grey PNG.
void make_grey_png(const fs::path& file, int w, int h) {
  // ImageMagick does not create missing folders, so this has to come first.
  fs::create_directories(file.parent_path());
  // Without the two defines ImageMagick may choose a smaller pixel format for an image that is
  // entirely black.
  run("convert -size " + std::to_string(w) + "x" + std::to_string(h) +
      " xc:black -define png:color-type=0 -define png:bit-depth=8 PNG:" + quote(file));
}

std::set<std::pair<int, int>> lit_pixels(const test::Bytes& grey, int w) {
  std::set<std::pair<int, int>> out;
  for (std::size_t i = 0; i < grey.size(); ++i) {
    // The buffer holds one byte per pixel, row after row. With a width of 40, index 212 is column
    // 12 of row 5. Any value above zero counts as lit, which suits lossless PNG on black but not
    // JPEG, whose noise would count too.
    if (grey[i] != 0) out.insert({static_cast<int>(i) % w, static_cast<int>(i) / w});
  }
  return out;
}

std::set<std::pair<int, int>> outline(int left, int top, int right, int bottom) {
  std::set<std::pair<int, int>> out;
  // All four limits are inclusive. The corners are inserted more than once, which the set absorbs:
  // outline(10, 5, 29, 14) has 2 x 20 + 2 x 10 - 4 = 56 pixels.
  for (int x = left; x <= right; ++x) out.insert({x, top}), out.insert({x, bottom});
  for (int y = top; y <= bottom; ++y) out.insert({left, y}), out.insert({right, y});
  return out;
}

TEST(ImageExport, WritesSelectedImagesIntoTheSameTree) {
  test::TempDir dir;
  const fs::path in = dir / "survey";
  const fs::path out = dir / "export" / "new";  // created with its parent
  make_grey_png(in / "cam1" / "deep" / "a.png", 40, 20);
  make_grey_png(in / "b.png", 40, 20);
  make_grey_png(in / "cam2" / "human.png", 40, 20);
  fs::create_directories(in / "broken");
  test::write_file(in / "broken" / "bad.jpg", test::text_bytes("not an image"));

  std::vector<VeldariImageDetections> results = {
      record((in / "cam1" / "deep" / "a.png").string(),
             {det(0, 0.25f, 0.25f, 0.5f, 0.5f), det(1, 0.0f, 0.0f, 0.25f, 0.25f)}),
      record((in / "b.png").string(), {det(0, 0.5f, 0.5f, 0.75f, 0.75f)}),
      record((in / "cam2" / "human.png").string(), {det(1)}),
      record((in / "broken" / "bad.jpg").string(), {det(0)}),
      record((in / "gone" / "missing.png").string(), {det(0)}),
  };
  const FilterCriteria filter{In, It, It, It};
  // The flags are for animal, human and vehicle boxes. Drawing is separate from selection, so
  // a.png is exported for its animal while its human box is left out.
  const DrawCriteria draw{true, false, true};
  // The call succeeds although two selected images, bad.jpg and missing.png, cannot be opened.
  ASSERT_TRUE(exports::export_image(results, in, out, filter, draw));

  ASSERT_TRUE(fs::exists(out / "cam1" / "deep" / "a.png"));
  ASSERT_TRUE(fs::exists(out / "b.png"));
  // The check is on the folder, not the file: a sub-folder may appear in the export only when an
  // image is written into it.
  EXPECT_FALSE(fs::exists(out / "cam2")) << "not selected";
  EXPECT_FALSE(fs::exists(out / "broken")) << "the image does not open";
  EXPECT_FALSE(fs::exists(out / "gone"));

  // a.png: the animal box only (humans are not drawn): columns 10..29, rows 5..14.
  EXPECT_EQ(lit_pixels(test::magick_pixels(out / "cam1" / "deep" / "a.png", "gray"), 40),
            outline(10, 5, 29, 14));
  // b.png: from (20, 10) past both borders: only the top and left edges remain.
  auto expected = outline(20, 10, 49, 24);
  // The box is 30 x 15 pixels from (20, 10), so its right edge would be column 49 and its bottom
  // edge row 24. Both lie outside the 40 x 20 image and are removed here, along with the ends of
  // the other two edges.
  std::erase_if(expected, [](auto p) { return p.first >= 40 || p.second >= 20; });
  EXPECT_EQ(lit_pixels(test::magick_pixels(out / "b.png", "gray"), 40), expected);
}

TEST(ImageExport, ReportsProgressFromNoneToEverySelectedImage) {
  test::TempDir dir;
  const fs::path in = dir / "in";
  std::vector<VeldariImageDetections> results;
  for (int i = 0; i < 40; ++i) {
    const fs::path image = in / ("img" + std::to_string(i) + ".png");
    if (i % 5 != 4) make_grey_png(image, 8, 8);  // every fifth one missing: skipped, still counted
    // Every third image holds only a human and is not selected. Between 0 and 39 that is 13
    // images, leaving 27.
    results.push_back(record(image.string(), {det(i % 3 == 2 ? 1 : 0)}));
  }
  std::mutex lock;
  std::vector<std::pair<std::size_t, std::size_t>> heard;
  auto done = exports::export_image(results, in, dir / "out", {In, It, It, It}, {}, {},
                                    [&](std::size_t n, std::size_t total) {
                                      // Reports may come from worker threads, and the vector must
                                      // not be changed by two of them at once.
                                      std::lock_guard guard(lock);
                                      heard.emplace_back(n, total);
                                    });
  ASSERT_TRUE(done);
  ASSERT_EQ(done->selected, 40u - 13u);  // not the humans-only ones (i % 3 == 2)
  // An assertion rather than an expectation, because front() and back() on an empty vector would
  // be undefined.
  ASSERT_GE(heard.size(), 2u);
  // The first report comes with a count of zero and already carries the full total, so a progress
  // display can start before any image is done.
  EXPECT_EQ(heard.front(), (std::pair<std::size_t, std::size_t>{0, done->selected}));
  EXPECT_EQ(heard.back(), (std::pair<std::size_t, std::size_t>{done->selected, done->selected}));
  for (std::size_t i = 1; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].second, done->selected);
    // Equal neighbours are accepted; only a count that goes backwards is an error.
    EXPECT_LE(heard[i - 1].first, heard[i].first) << "at " << i;
  }
  // Six of the missing files belong to selected images (4, 9, 19, 24, 34 and 39). They are
  // unreadable, yet the last report still reaches the total.
  EXPECT_GT(done->unreadable, 0u);
}

TEST(ImageExport, ColoursByCategoryOnGreyAndRgb) {
  test::TempDir dir;
  const fs::path in = dir / "in";
  make_grey_png(in / "grey.png", 16, 16);
  fs::create_directories(in);
  run("convert -size 16x16 xc:black PNG24:" + quote(in / "rgb.png"));
  // 0.0625 is 1/16, so on a 16 pixel image each box is a single pixel, at columns 0, 4 and 8 of
  // the top row. The outline is then the whole box and its colour can be read from one place.
  const std::vector<VeldariDetection> boxes = {det(0, 0.0f, 0.0f, 0.0625f, 0.0625f),
                                               det(1, 0.25f, 0.0f, 0.0625f, 0.0625f),
                                               det(2, 0.5f, 0.0f, 0.0625f, 0.0625f)};
  std::vector<VeldariImageDetections> results = {record((in / "grey.png").string(), boxes),
                                                 record((in / "rgb.png").string(), boxes)};
  // The empty draw criteria leave the defaults in force, and the checks below show that these draw
  // all three categories.
  ASSERT_TRUE(exports::export_image(results, in, dir / "out", {In, In, In, It}, {}));
  const auto grey = test::magick_pixels(dir / "out" / "grey.png", "gray");
  EXPECT_EQ(grey[0], 255);
  // A grey image cannot hold the red and blue used for humans and vehicles, so they become two
  // different shades of grey.
  EXPECT_EQ(grey[4], 54);
  EXPECT_EQ(grey[8], 18);
  const auto rgb = test::magick_pixels(dir / "out" / "rgb.png", "rgb");
  EXPECT_EQ(test::Bytes(rgb.begin(), rgb.begin() + 3), (test::Bytes{255, 255, 255}));
  // Three bytes per pixel: column 4 starts at byte 12, and column 8 at byte 24.
  EXPECT_EQ(test::Bytes(rgb.begin() + 12, rgb.begin() + 15), (test::Bytes{255, 0, 0}));
  EXPECT_EQ(test::Bytes(rgb.begin() + 24, rgb.begin() + 27), (test::Bytes{0, 0, 255}));
}

TEST(ImageExport, NothingDrawnStillReencodesWithExif) {
  test::TempDir dir;
  const fs::path in = dir / "in";
  fs::create_directories(in);
  // Quality 95 differs from the 75 expected in the export, so a plain copy of the file would not
  // pass.
  run("convert -size 32x32 plasma: -quality 95 " + quote(in / "p.JPG"));
  // Gives the photo an EXIF block, without which the comparison at the end would have nothing to
  // prove.
  run("exiftool -q -overwrite_original -DateTimeOriginal='2021:07:08 09:10:11' " +
      quote(in / "p.JPG"));
  std::vector<VeldariImageDetections> results = {record((in / "p.JPG").string(), {det(0)})};
  ASSERT_TRUE(
      exports::export_image(results, in, dir / "out", {In, It, It, It}, {false, false, false}));
  const auto out = dir / "out" / "p.JPG";
  // The 1x1 factors mean that colour is stored at full resolution, which keeps thin coloured
  // outlines sharp.
  EXPECT_EQ(run("identify -format '%Q %[jpeg:sampling-factor]' " + quote(out)), "75 1x1,1x1,1x1");
  EXPECT_EQ(test::exiftool_exif_block(out), test::exiftool_exif_block(in / "p.JPG"));
}

TEST(ImageExport, NeverWritesOutsideTheExportFolder) {
  test::TempDir dir;
  make_grey_png(dir / "in" / "a.png", 8, 8);
  make_grey_png(dir / "elsewhere" / "b.png", 8, 8);
  const auto before = test::read_bytes(dir / "elsewhere" / "b.png");
  // b.png lies outside the processed folder: relative to it, "../elsewhere/b.png", which from
  // dir/out would land on the source file itself.
  std::vector<VeldariImageDetections> results = {
      record((dir / "in" / "a.png").string(), {det(0)}),
      record((dir / "elsewhere" / "b.png").string(), {det(0)})};
  // An image whose target would leave the export folder is passed over without failing the call,
  // and a.png is still written.
  ASSERT_TRUE(exports::export_image(results, dir / "in", dir / "out", {In, It, It, It}, {}));
  EXPECT_TRUE(fs::exists(dir / "out" / "a.png"));
  EXPECT_EQ(test::read_bytes(dir / "elsewhere" / "b.png"), before);
}

TEST(ImageExport, NeverOverwritesASourcePhoto) {
  test::TempDir dir;
  // Camera traps number their files alike in every folder: in/a.png and in/cam/a.png.
  make_grey_png(dir / "in" / "a.png", 8, 8);
  // A different size from in/a.png, so the two photos that share a name cannot be mistaken for
  // each other.
  make_grey_png(dir / "in" / "cam" / "a.png", 12, 12);
  make_grey_png(dir / "in" / "cam" / "b.png", 8, 8);
  const std::vector<fs::path> sources = {dir / "in" / "a.png", dir / "in" / "cam" / "a.png",
                                         dir / "in" / "cam" / "b.png"};
  std::vector<test::Bytes> before;
  std::vector<VeldariImageDetections> results;
  for (const auto& file : sources) {
    // The bytes are taken before the first export, so damage done by any of the four runs shows up
    // in the comparison.
    before.push_back(test::read_bytes(file));
    results.push_back(record(file.string(), {det(0)}));
  }
  fs::create_directory_symlink(dir / "in", dir / "link");
  // This link sits inside the folder it points to, so the export folder looks like a sub-folder
  // but is the processed folder itself.
  fs::create_directory_symlink(dir / "in", dir / "in" / "back");
  fs::create_directory_symlink(dir / "in" / "cam", dir / "cam-link");
  // The processed folder by another name and a folder inside it that leads back to it (every
  // target is its own source), and a sub-folder of it, directly or through a link (in/a.png
  // would land on in/cam/a.png).
  for (const fs::path& out :
       {dir / "link", dir / "in" / "back", dir / "in" / "cam", dir / "cam-link"}) {
    SCOPED_TRACE(out.string());
    ASSERT_TRUE(exports::export_image(results, dir / "in", out, {In, It, It, It}, {}));
    for (std::size_t i = 0; i < sources.size(); ++i) {
      // Checked after each run and not once at the end, so the trace names the export folder that
      // did the damage.
      EXPECT_EQ(test::read_bytes(sources[i]), before[i]) << sources[i];
    }
  }
  // What is not a source is still written.
  EXPECT_TRUE(fs::exists(dir / "in" / "cam" / "cam" / "a.png"));
}

TEST(ImageExport, FailsOnlyWhenTheExportFolderCannotBeCreated) {
  test::TempDir dir;
  make_grey_png(dir / "in" / "a.png", 8, 8);
  // A regular file where a folder is needed. It blocks the export both as the parent of the folder
  // and as the folder itself.
  test::write_file(dir / "file", test::text_bytes("x"));
  std::vector<VeldariImageDetections> results = {record((dir / "in" / "a.png").string(), {det(0)})};
  EXPECT_FALSE(
      exports::export_image(results, dir / "in", dir / "file" / "out", {In, It, It, It}, {}));
  EXPECT_FALSE(exports::export_image(results, dir / "in", dir / "file", {In, It, It, It}, {}));
  // The system would see only the part before a NUL byte: such a folder names nothing.
  const fs::path with_nul = (dir / "out").string() + std::string(1, '\0') + "x";
  EXPECT_FALSE(exports::export_image(results, dir / "in", with_nul, {In, It, It, It}, {}));
  // Had the name been cut at the NUL byte, this folder would have been created.
  EXPECT_FALSE(fs::exists(dir / "out"));
  // An empty list or nothing selected is a success that writes nothing.
  EXPECT_TRUE(exports::export_image({}, dir / "in", dir / "empty", {In, It, It, It}, {}));
  EXPECT_TRUE(exports::export_image(results, dir / "in", dir / "none", {It, It, It, It}, {}));
  // is_empty throws for a path that does not exist, so this also shows that the folder is created
  // even when nothing is selected.
  EXPECT_TRUE(fs::is_empty(dir / "none"));
}

TEST(ImageExport, ManyImagesInParallelAllWritten) {
  test::TempDir dir;
  make_grey_png(dir / "in" / "seed.png", 24, 24);
  std::vector<VeldariImageDetections> results;
  for (int i = 0; i < 64; ++i) {
    // Five sub-folders share 64 images, so images handled at the same time often need the same new
    // folder; that one already exists must not count as a failure.
    const fs::path file = dir / "in" / ("d" + std::to_string(i % 5)) / (std::to_string(i) + ".png");
    fs::create_directories(file.parent_path());
    fs::copy_file(dir / "in" / "seed.png", file);
    results.push_back(record(file.string(), {det(0, 0.25f, 0.25f, 0.5f, 0.5f)}));
  }
  ASSERT_TRUE(exports::export_image(results, dir / "in", dir / "out", {In, It, It, It}, {}));
  for (int i = 0; i < 64; ++i) {
    const fs::path file =
        dir / "out" / ("d" + std::to_string(i % 5)) / (std::to_string(i) + ".png");
    auto image = util::image::MagicImage::open(file);
    ASSERT_TRUE(image) << file;
    // A quarter of 24 is 6, so (6, 6) is the top left corner of the outline and must be white on
    // the black seed.
    EXPECT_EQ(image->image().sample(6, 6, 0), 255) << file;
  }
}

// --- Orientation -----------------------------------------------------------------------------

// ImageMagick's operation that shows a stored image the way its EXIF orientation asks.
const char* display_operation(int orientation) {
  switch (orientation) {
    case 2:
      return "-flop";
    case 3:
      return "-rotate 180";
    case 4:
      return "-flip";
    case 5:
      return "-transpose";
    case 6:
      return "-rotate 90";
    case 7:
      return "-transverse";
    case 8:
      return "-rotate 270";
    // Orientation 1 needs no change, and the empty text adds nothing to the command.
    default:
      return "";
  }
}

// Carries the orientation as the test parameter, so that each value runs and is reported as a
// separate test.
class ImageExportOrientation : public testing::TestWithParam<int> {};

TEST_P(ImageExportOrientation, BoxLandsWhereTheDetectorSawIt) {
  const int orientation = GetParam();
  test::TempDir dir;
  const fs::path src = dir / "in" / "o.png";
  make_grey_png(src, 16, 8);  // stored 16 x 8
  // The # makes exiftool take the value as a number instead of the name of an orientation.
  run("exiftool -q -overwrite_original -Orientation#=" + std::to_string(orientation) + " " +
      quote(src));
  // Orientations 5 to 8 swap width and height, so the detector saw an 8 x 16 image although the
  // file stores 16 x 8.
  const bool turned = orientation >= 5;
  const int dw = turned ? 8 : 16, dh = turned ? 16 : 8;
  // Displayed box: columns 1..4, rows 2..4 (fractions exact in 32-bit floats).
  const float fw = static_cast<float>(dw), fh = static_cast<float>(dh);
  std::vector<VeldariImageDetections> results = {
      record(src.string(), {det(0, 1.0f / fw, 2.0f / fh, 4.0f / fw, 3.0f / fh)})};
  ASSERT_TRUE(exports::export_image(results, dir / "in", dir / "out", {In, It, It, It}, {}));

  const fs::path out = dir / "out" / "o.png";
  EXPECT_EQ(test::exiftool_tag(out, "Orientation"), std::to_string(orientation)) << "tag kept";
  // The export draws into the stored pixels and leaves turning to the viewer. For orientation 6,
  // the shown columns 1..4 and rows 2..4 are stored as rows 3..6 and columns 2..4.
  EXPECT_EQ(run("identify -format '%wx%h' " + quote(out)), "16x8") << "pixels kept as stored";
  // Turns the exported pixels as a viewer would, so the outline can be compared in the frame the
  // detector used, with the same expected box for each orientation.
  const auto shown = test::magick_pixels(out, "gray", 8, display_operation(orientation));
  EXPECT_EQ(lit_pixels(shown, dw), outline(1, 2, 4, 4));
}

// The end of Range is exclusive, so this runs orientations 1 to 8.
INSTANTIATE_TEST_SUITE_P(AllOrientations, ImageExportOrientation, testing::Range(1, 9));

TEST(ImageExportOrientation, RotatedPhotoBoxSurroundsItsSubject) {
  test::TempDir dir;
  const fs::path src = dir / "in" / "IMG_0006.JPG";
  fs::create_directories(src.parent_path());
  // Stored 128 x 64 with the subject in the lower left; shown turned clockwise (64 x 128), the
  // subject sits at columns 8..23, rows 8..23.
  run("convert -size 128x64 xc:black -fill gray60 -draw 'rectangle 8,40 23,55' -quality 95 " +
      quote(src));
  // Set after drawing, because the rectangle above is given in stored coordinates. Shown column =
  // 63 - stored row, so rows 40..55 become columns 23..8, and stored columns 8..23 become the
  // shown rows.
  run("exiftool -q -overwrite_original -Orientation#=6 " + quote(src));
  // The detector's box in the shown frame: columns 4..27, rows 4..27.
  std::vector<VeldariImageDetections> results = {
      record(src.string(), {det(0, 4.0f / 64, 4.0f / 128, 24.0f / 64, 24.0f / 128)})};
  ASSERT_TRUE(exports::export_image(results, dir / "in", dir / "out", {In, It, It, It}, {}));

  const fs::path out = dir / "out" / "IMG_0006.JPG";
  EXPECT_EQ(test::exiftool_tag(out, "Orientation"), "6");
  // ImageMagick reads the orientation from the exported file here, so the kept tag and the drawn
  // box are tested together.
  const auto shown = test::magick_pixels(out, "gray", 8, "-auto-orient");
  // The lambda below indexes without a bounds check and assumes rows of 64, so a wrong size must
  // end the test here.
  ASSERT_EQ(shown.size(), 64u * 128u);
  auto at = [&](int x, int y) { return int{shown[static_cast<std::size_t>(y * 64 + x)]}; };
  // The white outline on black survives JPEG at quality 75 well above mid grey, while the
  // black gap between outline and subject stays dark.
  for (int i = 4; i <= 27; ++i) {
    EXPECT_GT(at(i, 4), 150) << i;
    EXPECT_GT(at(i, 27), 150) << i;
    EXPECT_GT(at(4, i), 150) << i;
    EXPECT_GT(at(27, i), 150) << i;
  }
  for (int i = 7; i <= 24; ++i) {
    // Row 6 and column 6 lie between the outline at 4 and the subject at 8. A dark gap there shows
    // that the outline is thin and is not touching the subject.
    EXPECT_LT(at(i, 6), 60) << i;
    EXPECT_LT(at(6, i), 60) << i;
  }
  // gray60 is 60% of 255, which is 153; the margin of 12 allows for two rounds of JPEG
  // compression.
  EXPECT_NEAR(at(15, 15), 153, 12) << "the subject itself";
}

}  // namespace
}  // namespace veldari
