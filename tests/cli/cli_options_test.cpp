/*
 * Feeds argument lists to the option declarations and the command-line parser and checks what
 * comes out: the filled options, the status and the two texts. The tests all go through one helper
 * that builds a fresh app and a fresh Options for each list, so no case can see what an earlier
 * one set. An empty status means the run may go on with the options; a status with a value means
 * the program is to end with it, which covers --help and --version as well as usage errors.
 * Accepted input is therefore judged by the options, refused input by the status and the error
 * text.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace veldari::cli {
namespace {

struct Parsed {
  std::optional<int> status;
  Options options;
  std::string out, err;
};

Parsed parse(std::vector<std::string> args) {
  // The parser gets its arguments as main does, with the program name in front; without it the
  // first real argument would be taken for the name.
  args.insert(args.begin(), "veldari-detect");
  std::vector<const char*> argv;
  // These pointers look into the strings of args, so the insertion has to come first and args must
  // stay unchanged until parsing is over.
  for (const auto& a : args) argv.push_back(a.c_str());
  Parsed p;
  CLI::App app("", "veldari-detect");
  // Binds the options to p.options, so p has to outlive the parsing below.
  declare_options(app, p.options);
  std::ostringstream out, err;
  p.status = parse_command_line(app, static_cast<int>(argv.size()), argv.data(), out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(CliOptions, Defaults) {
  const auto p = parse({"/data"});
  // Tests whether a status is present, not its number: an optional holding 0 would fail here too.
  ASSERT_FALSE(p.status) << p.err;
  EXPECT_EQ(p.options.folder, "/data");
  // The f matters: 0.1 as a double is not equal to 0.1f.
  EXPECT_EQ(p.options.threshold, 0.1f);
  EXPECT_TRUE(p.options.recursive);
  EXPECT_FALSE(p.options.model || p.options.csv || p.options.json || p.options.image_dir);
  EXPECT_EQ(p.options.filter.animals, exports::IncludeCriteria::Include);
  EXPECT_EQ(p.options.filter.humans, exports::IncludeCriteria::Intersect);
  EXPECT_EQ(p.options.filter.vehicles, exports::IncludeCriteria::Intersect);
  EXPECT_EQ(p.options.filter.empty, exports::IncludeCriteria::Intersect);
  EXPECT_TRUE(p.options.draw.animals && p.options.draw.humans && p.options.draw.vehicles);
  EXPECT_FALSE(p.options.progress_json || p.options.verbose);
  EXPECT_EQ(p.options.workers, 0);  // chosen from the machine
  EXPECT_EQ(p.options.threads, 0);
}

TEST(CliOptions, EveryOption) {
  // The modes are given in mixed case on purpose: "Include" and "EXCLUDE" must be read like their
  // lower-case forms.
  const auto p = parse(
      {"-t",        "0.25",       "--no-recursive",  "-m",          "m.onnx",        "--csv",
       "a.csv",     "--json",     "a.json",          "--image-dir", "out",           "--animals",
       "exclude",   "--humans",   "Include",         "--vehicles",  "EXCLUDE",       "--empty",
       "include",   "--no-boxes", "--progress-json", "-v",          "--workers",     "3",
       "--threads", "2",          "--scoring",       "yolov5",      "--worker-kind", "thread",
       "/data"});
  ASSERT_FALSE(p.status) << p.err;
  EXPECT_EQ(p.options.threshold, 0.25f);
  EXPECT_FALSE(p.options.recursive);
  EXPECT_EQ(p.options.model, std::filesystem::path("m.onnx"));
  EXPECT_EQ(p.options.csv, std::filesystem::path("a.csv"));
  EXPECT_EQ(p.options.json, std::filesystem::path("a.json"));
  EXPECT_EQ(p.options.image_dir, std::filesystem::path("out"));
  EXPECT_EQ(p.options.filter.animals, exports::IncludeCriteria::Exclude);
  EXPECT_EQ(p.options.filter.humans, exports::IncludeCriteria::Include);
  EXPECT_EQ(p.options.filter.vehicles, exports::IncludeCriteria::Exclude);
  EXPECT_EQ(p.options.filter.empty, exports::IncludeCriteria::Include);
  // The single --no-boxes clears all three flags.
  EXPECT_FALSE(p.options.draw.animals || p.options.draw.humans || p.options.draw.vehicles);
  EXPECT_TRUE(p.options.progress_json);
  EXPECT_TRUE(p.options.verbose);
  EXPECT_EQ(p.options.workers, 3);
  EXPECT_EQ(p.options.threads, 2);
  EXPECT_EQ(p.options.scoring, opencv_yolov5::Scoring::yolov5);
  EXPECT_EQ(p.options.worker_kind, engine::WorkerKind::thread);
}

// The named values take their names alone: the numbers CLI11's transformer maps them to are
// refused like any other word, in the same plain sentence.
TEST(CliOptions, NamedValuesRefuseAnythingElse) {
  // Unlike the modes, the scoring names are case-sensitive, so "YOLOv5" is refused. "Include "
  // shows that a trailing blank is not trimmed.
  const struct {
    std::vector<std::string> args;
    std::string refusal;
  } cases[] = {
      {{"--scoring", "YOLOv5"}, "--scoring: expected objectness | yolov5, not 'YOLOv5'"},
      {{"--scoring", "1"}, "--scoring: expected objectness | yolov5, not '1'"},
      {{"--scoring", ""}, "--scoring: expected objectness | yolov5, not ''"},
      {{"--animals", "sometimes"},
       "--animals: expected include | intersect | exclude, not 'sometimes'"},
      {{"--empty", "2"}, "--empty: expected include | intersect | exclude, not '2'"},
      {{"--humans", "Include "},
       "--humans: expected include | intersect | exclude, not 'Include '"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // With a folder present, a missing one cannot be the reason for the refusal.
    args.push_back("/data");
    const auto p = parse(args);
    EXPECT_EQ(p.status, EXIT_USAGE) << testing::PrintToString(args);
    EXPECT_NE(p.err.find(c.refusal), std::string::npos) << p.err;
  }
}

TEST(CliOptions, ThresholdBounds) {
  // Both bounds are inclusive, and "-0" must be read as a value, not as an option.
  for (const char* ok : {"0", "1", "0.5", "1e-1", "-0"}) {
    SCOPED_TRACE(ok);
    const auto p = parse({"--threshold", ok, "/data"});
    EXPECT_FALSE(p.status) << p.err;
    // Negative zero passes, since -0.0f compares equal to 0.0f.
    EXPECT_GE(p.options.threshold, 0.0f);
  }
  // NaN is false in every ordered comparison, so a test for "below 0 or above 1" alone would let
  // it through. "0.5x" needs a check that the whole word was used.
  for (const char* bad : {"abc", "1.5", "-0.1", "nan", "inf", "0.5x", "", " 0.5"}) {
    SCOPED_TRACE(bad);
    const auto p = parse({"--threshold", bad, "/data"});
    EXPECT_EQ(p.status, EXIT_USAGE);
    EXPECT_NE(p.err.find("threshold"), std::string::npos) << p.err;
  }
}

TEST(CliOptions, UsageErrors) {
  // 0 workers is the default and means "chosen from the machine", yet a 0 typed by the user is
  // refused.
  const std::vector<std::vector<std::string>> cases = {
      {},                                   // no folder
      {"/data", "/more"},                   // two folders
      {"--animals", "sometimes", "/data"},  // unknown mode
      {"--frobnicate", "/data"},            // unknown option
      {"--csv"},                            // option without its value
      {"--workers", "0", "/data"},          // no detector at all
      {"--threads", "-2", "/data"},
      {"--workers", "two", "/data"},
  };
  for (const auto& args : cases) {
    const auto p = parse(args);
    EXPECT_EQ(p.status, EXIT_USAGE) << testing::PrintToString(args);
    EXPECT_FALSE(p.err.empty());
  }
}

TEST(CliOptions, HelpAndVersion) {
  // No folder is given, so --help must win over the demand for one.
  auto help = parse({"--help"});
  EXPECT_EQ(help.status, EXIT_OK);
  EXPECT_NE(help.out.find("--image-dir"), std::string::npos);
  EXPECT_NE(help.out.find("--progress-json"), std::string::npos);
  auto version = parse({"--version"});
  EXPECT_EQ(version.status, EXIT_OK);
  EXPECT_EQ(version.out, "veldari-detect 1.0.0\n");
}

}  // namespace
}  // namespace veldari::cli
