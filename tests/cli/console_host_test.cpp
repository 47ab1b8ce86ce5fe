/*
 * Feeds hand-made run reports to a ConsoleHost and compares the text it leaves in a string stream,
 * so no terminal or detector takes part. One helper replays the same short run in the lines, bar
 * and json_lines styles, which shows how one sequence of calls turns into three outputs. Further
 * tests cover what breaks into a bar that is still being drawn, paths too long for the line,
 * durations, messages that need the verbose flag and resource lookup. The expected strings hold
 * the exact control characters, so a change in drawing shows up here.
 */
#include "cli/console_host.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "main/progress.hpp"

namespace veldari::cli {
namespace {

using main::Progress;

// One run's reports: the model loads, two of four images are handed over, the run completes.
std::string a_run(ProgressStyle style) {
  std::ostringstream err;
  ConsoleHost host(err, style, std::nullopt, false);
  host.model_loading(4);
  // The lines style prints nothing for this report at 0 of 4, while the bar is drawn empty and the
  // JSON form carries a null eta.
  host.progress({0, 4, 0.0, "cam1/IMG_0001.JPG", std::nullopt});
  // The 75 seconds left read as 1:15 in the lines and bar styles, but stay the plain number 75 in
  // JSON.
  host.progress({2, 4, 50.0, "cam1/IMG_0003.JPG", 75});
  host.export_progress(1, 4);
  host.run_complete({4, {}});
  host.finish_line();
  return err.str();
}

TEST(ConsoleHost, EachStyleDrawsTheRunsReports) {
  EXPECT_EQ(a_run(ProgressStyle::lines),
            "Loading MegaDetector model... (4 images)\n"
            "50% (2/4), about 1:15 left\n"
            "100% (4/4)\n");
  // The bar is 30 cells wide, so 2 of 4 fills 15. Each redraw starts with a carriage return and
  // the erase-to-end-of-line sequence; without the erase, a shorter text would leave the tail of a
  // longer one.
  EXPECT_EQ(a_run(ProgressStyle::bar),
            "Loading MegaDetector model... (4 images)\n"
            "\r\x1b[K[..............................] 0/4 0%  cam1/IMG_0001.JPG"
            "\r\x1b[K[###############...............] 2/4 50% ETA 1:15  cam1/IMG_0003.JPG"
            "\r\x1b[K[##############################] 4/4 100%\n"
            "Processing Complete\n");
  // The page's form of each report; the export's count is not the run's.
  EXPECT_EQ(
      a_run(ProgressStyle::json_lines),
      R"({"current":0,"eta":null,"message":"Loading MegaDetector model...","path":"","percent":0.0,"total":4})"
      "\n"
      R"({"current":0,"eta":null,"message":"Processing ","path":"cam1/IMG_0001.JPG","percent":0.0,"total":4})"
      "\n"
      R"({"current":2,"eta":75,"message":"Processing ","path":"cam1/IMG_0003.JPG","percent":50.0,"total":4})"
      "\n"
      R"({"current":4,"eta":null,"message":"Processing Complete","path":"","percent":100.0,"total":4})"
      "\n");
}

TEST(ConsoleHost, OneImageAndWarningsBetweenBarRedraws) {
  std::ostringstream err;
  ConsoleHost host(err, ProgressStyle::bar, std::nullopt, false);
  host.model_loading(1);
  host.progress({0, 1, 0.0, "a.jpg", std::nullopt});
  // The bar's line is still open here, so the host has to end it before the warning, or the two
  // would share a line.
  host.run_warning("Running with fewer detectors than the 2 planned: gone");
  EXPECT_EQ(err.str(),
            "Loading MegaDetector model... (1 image)\n"
            "\r\x1b[K[..............................] 0/1 0%  a.jpg\n"
            "veldari-detect: Running with fewer detectors than the 2 planned: gone\n");
  std::ostringstream json;
  ConsoleHost lines(json, ProgressStyle::json_lines, std::nullopt, false);
  lines.run_warning("gone");
  lines.run_stopped(1, 3);
  EXPECT_EQ(json.str(), "{\"warning\":\"gone\"}\n{\"done\":1,\"total\":3}\n");
}

TEST(ConsoleHost, LongPathsKeepTheirEnd) {
  std::ostringstream err;
  ConsoleHost host(err, ProgressStyle::bar, std::nullopt, false);
  // 118 characters in all. The cut is made at the front, with dots in its place, because the file
  // name at the end tells images apart.
  const std::string path = std::string(100, 'd') + "/the_file_name.jpg";
  host.progress({1, 2, 50.0, path, std::nullopt});
  EXPECT_TRUE(err.str().ends_with("d/the_file_name.jpg")) << err.str();
  EXPECT_NE(err.str().find("  ...ddd"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find(path), std::string::npos);
}

TEST(ConsoleHost, DurationTexts) {
  EXPECT_EQ(format_duration(0), "0s");
  EXPECT_EQ(format_duration(59), "59s");
  EXPECT_EQ(format_duration(61), "1:01");
  // 93605 seconds: hours run on past 24 instead of turning into days, and minutes and seconds are
  // padded to two digits.
  EXPECT_EQ(format_duration(3600 * 26 + 5), "26:00:05");
}

TEST(ConsoleHost, MessagesOnlyWhenVerbose) {
  std::ostringstream quiet, loud;
  ConsoleHost q(quiet, ProgressStyle::lines, std::nullopt, false);
  ConsoleHost l(loud, ProgressStyle::lines, std::nullopt, true);
  for (ConsoleHost* h : {&q, &l}) {
    h->show_message("Export Complete", "The CSV export has completed.");
    h->notify("Processing Complete", "Processed 3 images.");
  }
  EXPECT_EQ(quiet.str(), "");
  EXPECT_EQ(loud.str(),
            "Export Complete: The CSV export has completed.\n"
            "Processing Complete: Processed 3 images.\n");
}

TEST(ConsoleHost, ResolvesResourcesThroughItsLookup) {
  std::ostringstream err;
  // The first value is the model's own path and wins for the model name. Other names resolve from
  // the program's path: /opt/v/bin/veldari-detect gives the prefix /opt/v, then share below it.
  const main::Resources resources({"/srv/m.onnx", std::nullopt, std::nullopt},
                                  std::filesystem::path("/opt/v/bin/veldari-detect"));
  ConsoleHost with(err, ProgressStyle::lines, resources, false);
  EXPECT_EQ(with.resolve_resource("../md_v5a.0.0-1280x1280.onnx"),
            std::filesystem::path("/srv/m.onnx"));
  EXPECT_EQ(with.resolve_resource("icons/a.png"),
            std::filesystem::path("/opt/v/share/veldari-detector/resources/icons/a.png"));
  ConsoleHost without(err, ProgressStyle::lines, std::nullopt, false);
  EXPECT_FALSE(without.resolve_resource("../md_v5a.0.0-1280x1280.onnx"));
}

}  // namespace
}  // namespace veldari::cli
