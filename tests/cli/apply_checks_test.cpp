// veldari-detect apply-checks: a batch file laid out as the format's published example, a checks
// journal as the desktop writes it, and the file that comes out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../main/test_support.hpp"
#include "checks/journal.hpp"
#include "tool_runner.hpp"

namespace veldari::cli {
namespace {

using main::testing::TempDir;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

const fs::path example = fs::path(VELDARI_SOURCE_DIR) / "tests/fixtures/batch/published_form.json";

// ordered_json keeps the keys in file order, and its objects compare in that order, so the
// equality below also notices keys that moved.
ordered_json read_json(const fs::path& file) {
  return ordered_json::parse(main::testing::read_file(file));
}

// The text must be a valid check, because the result is dereferenced without a test.
checks::PhotoCheck check(const char* text) {
  return *checks::check_from_json(nlohmann::json::parse(text));
}

// The journal the desktop keeps for a review of the example, with these checks.
fs::path journal(const fs::path& dir, const std::vector<checks::CheckEntry>& entries) {
  // The name is fixed, so a folder holds one journal and a second call for the same folder would
  // open the first again.
  const fs::path file = dir / "review.checks";
  auto kept = checks::ChecksFile::open(file, {{"batch", "published_form.json"}});
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
  // must return a path.
  EXPECT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->save(entries).has_value());
  return file;
}

TEST(ApplyChecks, PutsTheChecksIntoTheBatchFileAndKeepsEverythingElse) {
  TempDir dir;
  // Five checks, of which three can be applied: one photo failed in the batch file and one is not
  // in it. Those two are reported on standard error and the status stays 0. A box with a source
  // edits that detection, counted from 0; a box without one is new.
  const auto checks = journal(
      dir.path(),
      {
          // The sure deer was a boar-sized person; the unsure one nothing; a car was missed.
          {"north/IMG_0101.JPG",
           check(R"({"boxes":[{"source":0,"category":2},{"source":1,"rejected":true},)"
                 R"({"category":3,"bbox":[0.5,0.625,0.25,0.25]}]})")},
          {"south/IMG_0202.JPG", check(R"({"empty":true})")},
          {"south/IMG_0201.JPG",
           check(R"({"boxes":[{"category":1,"bbox":[0.0001,0.2,0.333333,0.4]}]})")},
          {"west\\IMG_0301.JPG", check(R"({"empty":true})")},  // failed there: left alone
          {"east/IMG_0401.JPG", check(R"({"empty":true})")},   // not in the file
      });
  const fs::path out = dir.path() / "checked.json";
  const auto o = run_tool({"apply-checks", example.native(), checks.native(), out.native()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Applied the checks of 3 images to " + out.native() + "\n");
  EXPECT_NE(o.err.find("1 checked photo not in the batch file (another --path-prefix?), e.g. "
                       "east/IMG_0401.JPG"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("1 checked photo failed in the batch file: left as they are"),
            std::string::npos);

  // The expectation is the example itself with three images changed, so anything else the tool
  // altered, dropped or reordered makes the comparison fail.
  auto expected = read_json(example);
  auto& images = expected["images"];
  // Detection 0 changes its category and keeps conf, bbox and classifications; detection 1 is
  // gone; the new box gets conf 1.0 and the manual mark.
  images[0]["detections"] = ordered_json::parse(R"([
      {"category": "2", "conf": 0.874, "bbox": [0.1, 0.25, 0.3, 0.5],
       "classifications": [["0", 0.812], ["2", 0.103]]},
      {"category": "3", "conf": 1.0, "bbox": [0.5, 0.625, 0.25, 0.25], "manual": true}])");
  // 0.333333 comes out as 0.3333 while 0.0001 survives: the new box is written to four decimals.
  images[2]["detections"] = ordered_json::parse(
      R"([{"category": "1", "conf": 1.0, "bbox": [0.0001, 0.2, 0.3333, 0.4], "manual": true}])");
  images[3]["detections"] = ordered_json::array();
  // The video, the failed image, the info and the categories as they were.
  EXPECT_EQ(read_json(out), expected);
}

TEST(ApplyChecks, FindsThePhotosUnderAPathPrefix) {
  TempDir dir;
  auto batch = read_json(example);
  // Only the batch file's names get the prefix; the journal keeps south/IMG_0202.JPG, so the two
  // match only through --path-prefix.
  for (auto& image : batch["images"]) image["file"] = "site 4/" + image["file"].get<std::string>();
  const fs::path prefixed = dir.path() / "prefixed.json";
  main::testing::write_bytes(prefixed, batch.dump());
  const auto checks = journal(dir.path(), {{"south/IMG_0202.JPG", check(R"({"empty":true})")}});
  const fs::path out = dir.path() / "out.json";
  const auto o = run_tool({"apply-checks", prefixed.native(), checks.native(), out.native(),
                           "--path-prefix", "site 4/"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read_json(out)["images"][3]["detections"], ordered_json::array());
}

TEST(ApplyChecks, RefusesChecksOfOtherResultsAndWritesNothing) {
  TempDir dir;
  const fs::path out = dir.path() / "out.json";
  main::testing::write_bytes(dir.path() / "not-batch.json", R"({"records": []})");
  main::testing::write_bytes(dir.path() / "not-checks", "{}\n");
  const auto misfit = journal(
      dir.path(), {{"north/IMG_0101.JPG", check(R"({"boxes":[{"source":2,"rejected":true}]})")}});
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::string d = dir.path().native() + "/";
  // The last case names the journal as the output too, and it must be refused for that before the
  // journal could be overwritten by its own result.
  const Case cases[] = {
      {{example.native(), misfit.native(), out.native()},
       "The checks do not fit " + example.native() +
           ": the check of north/IMG_0101.JPG names a detection that the image does not have"},
      {{d + "not-batch.json", misfit.native(), out.native()},
       d + "not-batch.json is not a MegaDetector batch file: no info object"},
      {{example.native(), d + "not-checks", out.native()}, "it is not a checks journal"},
      {{example.native(), d + "missing", out.native()},
       "Cannot read the checks " + d + "missing: No such file or directory"},
      {{example.native(), misfit.native(), misfit.native()}, "is also an input"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"apply-checks"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto o = run_tool(args);
    EXPECT_EQ(o.status, 1) << c.reason;
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(out)) << c.reason;
  }
  // Missing arguments are a usage error with status 2, while the refusals above exit with 1.
  EXPECT_EQ(run_tool({"apply-checks", example.native()}).status, 2);
}

}  // namespace
}  // namespace veldari::cli
