#include "cli/console_host.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "main/progress.hpp"

namespace veldari::cli {
namespace {

using main::Progress;

void send(ConsoleHost& host, const Progress& p) {
  nlohmann::json j = p;
  host.send_event("progress", j);
}

TEST(ConsoleHost, BarShowsCountTimeLeftAndFile) {
  std::ostringstream err;
  ConsoleHost host(err, ProgressStyle::bar, std::nullopt, false);
  send(host, {0, 4, 0.0, "", "Loading MegaDetector model...", std::nullopt});
  send(host, {2, 4, 50.0, "cam1/IMG_0001.JPG", "Processing ", 75});
  const std::string out = err.str();
  EXPECT_TRUE(out.starts_with("Loading MegaDetector model... (4 images)\n")) << out;
  EXPECT_NE(out.find("[###############...............] 2/4 50% ETA 1:15  cam1/IMG_0001.JPG"),
            std::string::npos)
      << out;
  host.finish_line();
  EXPECT_TRUE(err.str().ends_with("\n"));
}

TEST(ConsoleHost, LongPathsKeepTheirEnd) {
  std::ostringstream err;
  ConsoleHost host(err, ProgressStyle::bar, std::nullopt, false);
  const std::string path = std::string(100, 'd') + "/the_file_name.jpg";
  send(host, {1, 2, 50.0, path, "Processing ", std::nullopt});
  EXPECT_TRUE(err.str().ends_with("d/the_file_name.jpg")) << err.str();
  EXPECT_NE(err.str().find("  ...ddd"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find(path), std::string::npos);
}

TEST(ConsoleHost, DurationTexts) {
  EXPECT_EQ(format_duration(0), "0s");
  EXPECT_EQ(format_duration(59), "59s");
  EXPECT_EQ(format_duration(61), "1:01");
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
