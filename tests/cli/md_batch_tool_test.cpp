// veldari-detect's MegaDetector batch file as a user gets it: the single image given in the
// place of a folder, the two kinds of failure, the options that add to each image and merge-md.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../main/test_support.hpp"
#include "tool_runner.hpp"

namespace veldari::cli {
namespace {

using main::testing::Cell;
using main::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string model = main::testing::fixture("grid.onnx").native();

// json::parse throws on malformed text, so a broken results file fails the test at this point.
json read_json(const fs::path& file) { return json::parse(main::testing::read_file(file)); }

// Keeps the order of the batch file, so comparing the result with a list checks the order of the
// images as well as their names.
std::vector<std::string> files_of(const json& md) {
  std::vector<std::string> files;
  for (const auto& image : md["images"]) files.push_back(image["file"]);
  return files;
}

TEST(MdBatchTool, ImageGivenAsTheFolderIsNamedInEveryResultsFile) {
  TempDir dir;
  // The space in the name checks that it comes through unchanged. The results must carry this bare
  // file name, not the full path given on the command line.
  const fs::path image = dir.path() / "IMG 0001.png";
  main::testing::write_image(image, Cell::animal);
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  const auto o = run_tool({"-m", model, image.native(), "--csv", (out / "r.csv").native(), "--json",
                           (out / "r.json").native(), "--md-json", (out / "r.md.json").native()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(main::testing::read_file(out / "r.csv"),
            "file,error,image_width,image_height,x,y,width,height,category,confidence\n"
            "IMG 0001.png,,1280,1280,320,160,480,480,Animal,1.0\n");
  EXPECT_EQ(read_json(out / "r.json")["images"][0]["file"], "IMG 0001.png");
  EXPECT_EQ(files_of(read_json(out / "r.md.json")), std::vector<std::string>{"IMG 0001.png"});
}

// Both runs are expected to exit with 0: an image that fails is recorded in the batch file and
// does not make the run itself fail.
TEST(MdBatchTool, FailuresSayWhetherTheImageOrTheInferenceFailed) {
  TempDir dir;
  main::testing::write_image(dir.path() / "good.png", Cell::human);
  main::testing::write_bytes(dir.path() / "broken.jpg", "not an image");
  struct Case {
    const char* model;
    const char* file;
    const char* failure;
    const char* detail;  // the plain reason, as the page shows it
  };
  const Case cases[] = {
      {"grid.onnx", "broken.jpg", "image access failure", "not a JPEG or PNG image"},
      // A model whose output cannot be read fails every image after it was decoded.
      {"grid_four_columns.onnx", "good.png", "inference failure",
       "the detector could not process the image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const fs::path md = dir.path() / "md.json.out";
    const auto o = run_tool({"-m", main::testing::fixture(c.model).native(), dir.path().native(),
                             "--md-json", md.native()});
    ASSERT_EQ(o.status, 0) << o.err;
    const json doc = read_json(md);
    bool found = false;
    for (const auto& image : doc["images"]) {
      // The folder holds both images in both runs, so the one that belongs to this case is picked
      // by name.
      if (image["file"] != c.file) continue;
      found = true;
      EXPECT_EQ(image["failure"], c.failure);
      EXPECT_EQ(image["failure_detail"], c.detail);
      // The key must be there and hold null, because an empty list would mean that the image was
      // processed and nothing was found. The contains check comes first, as reading a missing key
      // of a const json object is undefined.
      EXPECT_TRUE(image.contains("detections") && image["detections"].is_null()) << image.dump();
    }
    // Without this, a batch file that left the image out would pass, as the loop would check
    // nothing.
    EXPECT_TRUE(found) << doc.dump();
  }
}

// Three images for three situations: one with a capture time and a different change time, one with
// only a change time, and one with neither.
TEST(MdBatchTool, ImageSizeTimestampAndPrefix) {
  TempDir dir;
  main::testing::write_image(dir.path() / "dated.jpg", Cell::animal);
  main::testing::write_image(dir.path() / "modified.png");
  main::testing::write_image(dir.path() / "plain.png");
  // exiftool writes the tags as a camera would: DateTimeOriginal in the EXIF sub-IFD,
  // DateTime (ModifyDate) in IFD0 (for the PNG in its eXIf chunk).
  const std::string exiftool = "exiftool -q -overwrite_original ";
  // The single quotes keep the shell from splitting the date at its space. With
  // -overwrite_original, exiftool leaves no backup copy beside the image in the folder about to be
  // scanned. A missing exiftool gives a nonzero status and stops the test here.
  ASSERT_EQ(std::system((exiftool +
                         "-EXIF:DateTimeOriginal='2024:05:06 07:08:09' "
                         "-EXIF:ModifyDate='2020:01:01 00:00:00' " +
                         quoted((dir.path() / "dated.jpg").native()))
                            .c_str()),
            0);
  ASSERT_EQ(std::system((exiftool + "-EXIF:ModifyDate='2021:02:03 04:05:06' " +
                         quoted((dir.path() / "modified.png").native()))
                            .c_str()),
            0);
  const fs::path md = dir.path() / "md.out";
  // The prefix is joined to the path as it stands, with no separator added, so it must bring its
  // own slash: \"site 4/\" and dated.jpg give site 4/dated.jpg.
  const auto o =
      run_tool({"-m", model, dir.path().native(), "--md-json", md.native(), "--md-image-size",
                "--md-image-timestamp", "--md-path-prefix", "site 4/"});
  ASSERT_EQ(o.status, 0) << o.err;
  const json doc = read_json(md);
  ASSERT_EQ(files_of(doc), (std::vector<std::string>{"site 4/dated.jpg", "site 4/modified.png",
                                                     "site 4/plain.png"}));
  const auto& images = doc["images"];
  // The capture time, never the time of the last change; null without one, as the batch tool
  // writes it.
  EXPECT_EQ(images[0]["datetime"], "2024:05:06 07:08:09");
  EXPECT_TRUE(images[1].contains("datetime") && images[1]["datetime"].is_null()) << images[1];
  EXPECT_TRUE(images[2].contains("datetime") && images[2]["datetime"].is_null()) << images[2];
  for (const auto& image : images) {
    EXPECT_EQ(image["width"], 1280);
    EXPECT_EQ(image["height"], 1280);
  }
  // The options belong to the batch file.
  EXPECT_EQ(run_tool({"-m", model, dir.path().native(), "--md-image-size"}).status, 2);
}

// Writes a batch file of a run over `folder` with `prefix` and returns its path.
fs::path md_run(const fs::path& folder, const std::string& prefix, const std::string& model_file,
                const fs::path& out) {
  const auto o = run_tool(
      {"-m", model_file, folder.native(), "--md-json", out.native(), "--md-path-prefix", prefix});
  // A function that returns a value cannot use ASSERT_EQ, so a failed run is noted here and the
  // caller goes on with the path; later reads of the file may then fail as well.
  EXPECT_EQ(o.status, 0) << o.err;
  return out;
}

TEST(MdBatchTool, MergeOfTwoFolders) {
  TempDir dir;
  main::testing::write_image(dir.path() / "cam2" / "IMG_1.png", Cell::vehicle);
  main::testing::write_image(dir.path() / "cam1" / "IMG_1.png", Cell::animal);
  main::testing::write_image(dir.path() / "cam1" / "IMG_2.png");
  // cam2 is run first and handed over first, yet the merged list must start with cam1: the result
  // is sorted by file name, not by the order of the inputs. The prefixes are needed because both
  // folders hold an IMG_1.png.
  const auto a = md_run(dir.path() / "cam2", "cam2/", model, dir.path() / "a.md");
  const auto b = md_run(dir.path() / "cam1", "cam1/", model, dir.path() / "b.md");
  const fs::path merged = dir.path() / "merged.md";
  const auto o = run_tool({"merge-md", merged.native(), a.native(), b.native()});
  ASSERT_EQ(o.status, 0) << o.err;
  const json doc = read_json(merged);
  EXPECT_EQ(files_of(doc),
            (std::vector<std::string>{"cam1/IMG_1.png", "cam1/IMG_2.png", "cam2/IMG_1.png"}));
  // Index 2 is the cam2 image after sorting. Its vehicle keeps category 3, so detections stay with
  // their image through the reordering.
  EXPECT_EQ(doc["images"][2]["detections"][0]["category"], "3");
  // The info of the first file, with the later of the two completion times.
  json info = read_json(a)["info"];
  // The times are compared as text, so std::max picks the later one only as long as their format
  // sorts by date.
  info["detection_completion_time"] =
      std::max(info["detection_completion_time"].get<std::string>(),
               read_json(b)["info"]["detection_completion_time"].get<std::string>());
  EXPECT_EQ(doc["info"], info);
  // Written like the tool's own files: the format's checks pass on it.
  const std::string check = std::string("LC_ALL=C PYTHONUTF8=0 /usr/bin/python3 ") +
                            VELDARI_SOURCE_DIR + "/tests/exports/check_md.py " +
                            quoted(merged.native());
  EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST(MdBatchTool, MergeRefusals) {
  TempDir dir;
  main::testing::write_image(dir.path() / "cam1" / "IMG_1.png", Cell::animal);
  main::testing::write_image(dir.path() / "cam2" / "IMG_1.png");
  // Neither run has a prefix, so both batch files name their image IMG_1.png and clash when
  // merged.
  const auto one = md_run(dir.path() / "cam1", "", model, dir.path() / "one.md");
  const auto two = md_run(dir.path() / "cam2", "", model, dir.path() / "two.md");
  const fs::path renamed = dir.path() / "md_v5a.0.0.onnx";
  // The same model under another file name is enough to count as a different detector. The cam2/
  // prefix on its run avoids a name clash, so the detector is the one reason left to refuse.
  fs::copy_file(model, renamed);
  const auto other = md_run(dir.path() / "cam2", "cam2/", renamed.native(), dir.path() / "o.md");
  // Made from two.md, so the detector matches one.md. The new paths avoid a name clash, which
  // leaves the changed label of category 2 as the only difference that matters.
  main::testing::write_bytes(dir.path() / "cats.md", [&] {
    json doc = read_json(dir.path() / "two.md");
    doc["detection_categories"]["2"] = "human";
    for (auto& image : doc["images"]) image["file"] = "cats/" + image["file"].get<std::string>();
    return doc.dump();
  }());
  // Well-formed JSON, but images is a number instead of a list, so parsing alone cannot reject it.
  main::testing::write_bytes(dir.path() / "junk.md", "{\"images\": 3}");
  struct Case {
    std::vector<std::string> inputs;
    std::string reason;
  };
  const std::string d = dir.path().native() + "/";
  const Case cases[] = {
      {{one.native(), two.native()},
       "the image IMG_1.png is in both " + one.native() + " and " + two.native()},
      {{one.native(), other.native()}, "they were made by different detectors"},
      {{one.native(), d + "cats.md"}, "their detection categories differ"},
      {{one.native(), d + "junk.md"}, d + "junk.md is not a MegaDetector batch file"},
      {{one.native(), d + "missing.md"}, "Cannot read " + d + "missing.md"},
  };
  // Each refusal must end with status 1, give its reason and leave no output file, so a failed
  // merge cannot be taken for a finished one.
  for (const auto& c : cases) {
    std::vector<std::string> args{"merge-md", d + "out.md"};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const auto o = run_tool(args);
    EXPECT_EQ(o.status, 1) << c.reason;
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(d + "out.md")) << c.reason;
  }
  EXPECT_EQ(run_tool({"merge-md", d + "out.md"}).status, 2);  // nothing to merge
}

}  // namespace
}  // namespace veldari::cli
