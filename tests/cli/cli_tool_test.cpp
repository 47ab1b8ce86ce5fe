// veldari-detect as a user runs it: exit statuses, progress output and the files it writes,
// which must be those of the desktop application's export commands.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "../main/fake_host.hpp"
#include "../main/test_support.hpp"
#include "main/dispatcher.hpp"
#include "main/process_run.hpp"
#include "support/survey_folders.hpp"
#include "tool_runner.hpp"
#include "util/diagnostics.hpp"

namespace veldari::cli {
namespace {

using main::testing::Cell;
using main::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// A final newline adds no element, while a blank line in the middle does, so the sizes checked
// below are exact line counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const std::string model = main::testing::fixture("grid.onnx").native();

// One file for each outcome: an animal, a human, an image with nothing in it and a file that does
// not decode. Two of them lie in a subfolder, so they are found only by a recursive run. The
// counts and paths expected further down depend on this set.
void write_folder(const fs::path& dir) {
  main::testing::write_image(dir / "a.png", Cell::animal);
  main::testing::write_image(dir / "sub" / "b.png", Cell::human);
  main::testing::write_image(dir / "sub" / "c.png");
  main::testing::write_bytes(dir / "broken.jpg", "not an image");
}

TEST(CliTool, ExitStatuses) {
  TempDir dir;
  write_folder(dir.path());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_contains;
  };
  // Status 2 stands for a command line that is refused, 1 for a run that fails, and 0 for a run
  // that finishes, even if an image such as broken.jpg could not be read. The unwritable export
  // names an existing folder as its CSV file, which cannot be opened for writing whatever the
  // user's permissions. The image set case adds a slash to the folder, so comparing the two paths
  // as plain text would miss that they are the same.
  const std::vector<Case> cases = {
      {"no folder", {}, 2, "FOLDER"},
      {"threshold not a number", {"-t", "abc", dir.str()}, 2, "threshold"},
      {"threshold above 1", {"--threshold", "1.01", dir.str()}, 2, "threshold"},
      {"unknown option", {"--bogus", dir.str()}, 2, "--bogus"},
      {"bad mode", {"--humans", "never", dir.str()}, 2, "never"},
      {"missing model",
       {"-m", "/nonexistent/m.onnx", dir.str()},
       1,
       "veldari-detect: Model file not found: /nonexistent/m.onnx\n"},
      {"unreadable model",
       {"-m", main::testing::fixture("not_onnx.onnx").native(), dir.str()},
       1,
       "veldari-detect: Cannot load the model "},
      {"missing folder", {"-m", model, "/nonexistent/folder"}, 1, "/nonexistent/folder"},
      {"export cannot be written",
       {"-m", model, "--csv", dir.str(), dir.str()},
       1,
       "veldari-detect: "},
      {"image set into the processed folder",
       {"-m", model, "--image-dir", dir.str() + "/", dir.str()},
       1,
       "veldari-detect: The export folder cannot be the same as the raw images folder.\n"},
      {"success with a failed image", {"-m", model, dir.str()}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_tool(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.err_contains), std::string::npos) << o.err;
    // Left out for status 2, where the hint to run --help can follow the reason and would be the
    // last line.
    if (c.status == 1) {
      // The reason is one line, the last one.
      const auto l = lines(o.err);
      // Calling back() on an empty vector is undefined, so the test has to stop here.
      ASSERT_FALSE(l.empty());
      EXPECT_TRUE(l.back().starts_with("veldari-detect: ")) << o.err;
    }
  }
  EXPECT_EQ(run_tool({"--help"}).status, 0);
  EXPECT_EQ(run_tool({"--version"}).out, "veldari-detect 1.0.0\n");
}

// The files below `dir`, with their contents.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // The map sorts by relative path, so two snapshots compare equal whatever order the directory is
  // read in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders get an entry as well, so a new but empty folder also changes the snapshot.
    out[fs::relative(e.path(), dir).native()] =
        e.is_regular_file() ? main::testing::read_file(e.path()) : "(folder)";
  }
  return out;
}

TEST(CliTool, CheckRefusesWhatARunWouldAndRunsNothing) {
  TempDir dir;
  const fs::path photos = dir.path() / "photos";
  write_folder(photos);
  // Lies beside the photos, not inside them, so nothing written here becomes input of a run.
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  // A checkpoint of a run with threshold 0.5, its last line torn as by a crash mid-save.
  const std::string part = (out / "part").native();
  // A real run, without --check, so the checkpoint is one the tool wrote itself; --keep-checkpoint
  // is there so that the file is still in place for the cases below.
  ASSERT_EQ(run_tool({"-m", model, photos.native(), "-t", "0.5", "--checkpoint", part,
                      "--keep-checkpoint"})
                .status,
            0);
  // Append mode keeps the lines already saved. The temporary stream is closed at the end of the
  // statement, so the torn line is on disk before the tool is started again.
  std::ofstream(part, std::ios::app) << "{\"records\":[{\"fi";
  const std::string csv = (out / "r.csv").native();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error
  };
  // The checkpoint was made with threshold 0.5. The case that passes -t 0.5 matches it; the one
  // without -t runs at the default 0.1 and is refused with "threshold 0.5, now 0.1". The missing
  // folders are reported by the option that named them, so --checkpoint and --json each have a
  // case.
  const std::vector<Case> cases = {
      {"all is fine",
       {"-m", model, photos.native(), "--csv", csv, "--md-json", csv + ".md"},
       0,
       ""},
      // The checkpoint is read and found to be this run's, torn line and all (left as it is).
      {"a checkpoint of this run",
       {"-m", model, photos.native(), "-t", "0.5", "--checkpoint", part, "--csv", csv},
       0,
       ""},
      {"a checkpoint of another run",
       {"-m", model, photos.native(), "--checkpoint", part, "--csv", csv},
       1,
       "veldari-detect: Checkpoint " + part + " belongs to another run (threshold 0.5, now 0.1)\n"},
      {"a new checkpoint in a missing folder",
       {"-m", model, photos.native(), "--checkpoint", (out / "none" / "c").native()},
       1,
       "veldari-detect: The folder \"" + (out / "none").native() + "\" of --checkpoint \"" +
           (out / "none" / "c").native() + "\" does not exist\n"},
      {"an output in a missing folder",
       {"-m", model, photos.native(), "--json", (out / "none" / "r.json").native()},
       1,
       "veldari-detect: The folder \"" + (out / "none").native() + "\" of --json \"" +
           (out / "none" / "r.json").native() + "\" does not exist\n"},
      {"no folder",
       {"-m", model, (dir.path() / "none").native(), "--csv", csv},
       1,
       "veldari-detect: Cannot read \"" + (dir.path() / "none").native() +
           "\": No such file or directory\n"},
      {"no model",
       {"-m", "/nonexistent/m.onnx", photos.native(), "--csv", csv},
       1,
       "veldari-detect: Model file not found: /nonexistent/m.onnx\n"},
      {"a model that does not load",
       {"-m", main::testing::fixture("not_onnx.onnx").native(), photos.native(), "--csv", csv},
       1,
       "veldari-detect: Cannot load the model "},
      {"an option of another program",
       {"-m", model, photos.native(), "--mem", "4G"},
       2,
       "veldari-detect: The following arguments were not expected: 4G --mem\n"
       "Run with --help for more information.\n"},
  };
  // Taken after the setup and from the common parent, so it covers the photos, the output folder
  // and the torn checkpoint.
  const auto before = tree(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--check");
    const Outcome o = run_tool(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    // The std::string makes this a comparison of contents; two char pointers would be compared by
    // address. Only the start of this message is fixed, so the rest is not compared.
    if (c.name == std::string("a model that does not load")) {
      EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
    // The confirmation goes to standard output, and a refusal must leave that stream empty, so a
    // script can tell the two apart there as well as by the status.
    EXPECT_EQ(o.out, c.status == 0 ? "veldari-detect: check passed: the run can start (nothing was "
                                     "run)\n"
                                   : "");
    // Nothing written, nothing cut, nothing left behind.
    EXPECT_EQ(tree(dir.path()), before);
  }
}

// The option names ("-t", "--threshold") in `text`.
std::set<std::string> option_names(const std::string& text) {
  // An option counts only at the start of the text or after a blank or a comma. In
  // "--progress-json" the "-json" is therefore not taken for an option of its own, and
  // "-t,--threshold" gives both names.
  static const std::regex option(R"((^|[\s,])(--?[a-z][a-z0-9-]*))");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
    // Group 2 is the name alone; the whole match would include the blank or comma before it.
    names.insert((*it)[2]);
  }
  return names;
}

// The README's option list and --help name the same options, each of one in the other.
TEST(CliTool, ReadmeListsTheOptionsOfHelp) {
  const std::string readme = main::testing::read_file(fs::path(VELDARI_SOURCE_DIR) / "README.md");
  const auto section = readme.find("\n## veldari-detect\n");
  ASSERT_NE(section, std::string::npos);
  // Takes the first plain fence after the heading, so the option list has to be the first such
  // block of its section.
  const auto open = readme.find("```\n", section);
  ASSERT_NE(open, std::string::npos);
  // The 4 is the length of the fence with its newline; searching from open itself would find the
  // opening fence again.
  const auto close = readme.find("```\n", open + 4);
  ASSERT_NE(close, std::string::npos);
  const std::set<std::string> listed = option_names(readme.substr(open + 4, close - open - 4));

  const Outcome help = run_tool({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  // The options only, not the commands and the model lookup below them.
  const auto from = help.out.find("\nOptions:\n");
  const auto to = help.out.find("\n\n", from);
  ASSERT_NE(from, std::string::npos) << help.out;
  // If no blank line follows the options, to is npos and substr simply runs to the end of the
  // text.
  const std::set<std::string> offered = option_names(help.out.substr(from, to - from));

  // Guards the two loops: with an empty or nearly empty set they would pass without comparing
  // much.
  ASSERT_GT(offered.size(), 20u) << help.out;
  for (const auto& name : offered) EXPECT_TRUE(listed.contains(name)) << name << " not in README";
  for (const auto& name : listed) EXPECT_TRUE(offered.contains(name)) << name << " not in --help";
}

TEST(CliTool, ProgressJsonLines) {
  TempDir dir;
  write_folder(dir.path());
  // The grid model is OpenCV's alone: with the default engine a fallback line would come first.
  const Outcome o = run_tool({"--progress-json", "--engine", "opencv", "-m", model, dir.str()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");  // diagnostics only with --verbose
  const auto l = lines(o.err);
  ASSERT_EQ(l.size(), 7u) << o.err;  // loading, four images, complete, the summary
  std::vector<json> events;
  for (const auto& line : l) events.push_back(json::parse(line));
  // The counts follow from write_folder: a.png, sub/b.png, sub/c.png and broken.jpg give one
  // animal, one human, one empty and one unreadable, 4 in all.
  EXPECT_EQ(events.back(), json::parse(R"({"summary": {"images": 4, "animals": 1, "humans": 1,
      "vehicles": 0, "empty": 1, "unreadable": 1, "skipped": 0}})"));
  // The summary has a shape of its own, so it is removed before the six fields of the progress
  // events are checked.
  events.pop_back();
  for (const auto& e : events) {
    EXPECT_EQ(e.size(), 6u);
    EXPECT_EQ(e["total"], 4);
  }
  EXPECT_EQ(events.front()["message"], "Loading MegaDetector model...");
  EXPECT_EQ(events.back()["message"], "Processing Complete");
  EXPECT_EQ(events.back()["percent"], 100.0);
  std::set<std::string> paths;
  // Skips the loading event at the front and the completion event at the back, which leaves
  // indexes 1 to 4 for the four images.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    // The count starts at 0: the first image event, at index 1, reports 0 and the last, at index
    // 4, reports 3.
    EXPECT_EQ(events[i]["current"], i - 1);
    paths.insert(events[i]["path"]);
  }
  // Compared as a set, so the images may be reported in any order.
  EXPECT_EQ(paths, (std::set<std::string>{"a.png", "broken.jpg", "sub/b.png", "sub/c.png"}));
}

TEST(CliTool, LinePerTenPercentWhenNotATerminal) {
  TempDir dir;
  // With ten images each one is worth exactly ten percent, so every image brings one line.
  for (int i = 0; i < 10; ++i)
    main::testing::write_image(dir.path() / (std::to_string(i) + ".png"));
  const Outcome o = run_tool({"--engine", "opencv", "-m", model, "--no-recursive", dir.str()});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto l = lines(o.err);
  ASSERT_EQ(l.size(), 12u) << o.err;  // the loading line, 10%..100%, the summary
  EXPECT_EQ(l[0], "Loading MegaDetector model... (10 images)");
  // Only the start is fixed, as more text may follow the counts; the line for 100% below is
  // compared whole.
  EXPECT_TRUE(l[1].starts_with("10% (1/10)")) << l[1];
  EXPECT_EQ(l[10], "100% (10/10)");
  EXPECT_EQ(l[11],
            "veldari-detect: 10 images: 0 with animals, 0 with humans, 0 with vehicles, 10 empty, "
            "0 could not be read");
}

TEST(CliTool, EnginesGiveTheSameRecords) {
  TempDir dir;
  write_folder(dir.path());
  const std::string family = main::testing::fixture("family.onnx").native();
  struct Case {
    // Hides the outer model only inside this struct; the table below still means the grid model
    // when it says model.
    std::string model;
    std::vector<std::string> engine;  // the options; none: the default engine
    std::string warning;              // the one line the run adds on standard error, if any
  };
  const std::string fallback =
      "veldari-detect: The oneDNN engine does not run the model " + model +
      " (node 'AveragePool -> pooled' is of type AveragePool, which the oneDNN engine does not "
      "run); it runs on OpenCV";
  // For each model the row with --engine opencv has to come first, because the first CSV seen for
  // a model becomes the one the later rows are compared with.
  const Case cases[] = {
      {family, {"--engine", "opencv"}, ""},
      {family, {"--engine", "onednn"}, ""},
      {family, {}, ""},
      {model, {"--engine", "opencv"}, ""},
      {model, {}, fallback},  // the grid model is outside the oneDNN engine's family
  };
  std::map<std::string, std::string> reference;  // CSV by model, from --engine opencv
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + (c.engine.empty() ? " (default engine)" : " " + c.engine[1]));
    const fs::path csv = dir.path() / "out.csv";
    std::vector<std::string> args = {"-m", c.model, "--csv", csv.native(), dir.str()};
    // Goes in front of the other arguments; for the default engine there is nothing to insert.
    args.insert(args.begin(), c.engine.begin(), c.engine.end());
    const Outcome o = run_tool(args);
    ASSERT_EQ(o.status, 0) << o.err;
    const auto l = lines(o.err);
    // The whole line has to match and to appear exactly once, so a fallback reported again by a
    // second detector would fail.
    EXPECT_EQ(std::count(l.begin(), l.end(), c.warning), c.warning.empty() ? 0 : 1) << o.err;
    // Every round writes to the same path, so the file has to be read before the next run replaces
    // it.
    const std::string records = main::testing::read_file(csv);
    if (!reference.contains(c.model)) reference[c.model] = records;
    EXPECT_EQ(records, reference[c.model]);
  }
  // Guards against runs that agree only because none of them recorded anything.
  EXPECT_NE(reference[family].find("a.png"), std::string::npos);
}

TEST(CliTool, VerboseWritesTheDiagnosticLines) {
  TempDir dir;
  main::testing::write_image(dir.path() / "a.png");
  const Outcome o = run_tool({"-v", "-t", "0.25", "-m", model, dir.str()});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto l = lines(o.out);
  // The threshold line, the model's record of the compute device, the detectors chosen, three
  // lines for the image.
  ASSERT_EQ(l.size(), 6u) << o.out;
  EXPECT_EQ(l[0], "Running with Confidence Threshold 0.25");
  EXPECT_EQ(l[1], "info opencv_yolov5::model: CUDA enabled device count: 0");
  // The rest of the line is left open, since the number of detectors depends on the machine.
  EXPECT_TRUE(l[2].starts_with("info engine::run_detectors: Up to ")) << l[2];
  EXPECT_EQ(l[3], "image path: " + (dir.path() / "a.png").string());
  // Without --verbose the record is dropped with the lines.
  const Outcome quiet = run_tool({"-t", "0.25", "-m", model, dir.str()});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  // The record must not turn up on the other stream either.
  EXPECT_EQ(quiet.err.find("CUDA"), std::string::npos) << quiet.err;
}

// The files the tool writes are byte for byte those of the export command after the same run.
// The per-folder table of the survey whose numbers are counted by hand
// (support/survey_folders.hpp), for scripts; a folder name with a comma and quotes is quoted.
TEST(CliTool, OverviewIsTheHandCountedTablePerFolder) {
  // The second folder keeps the table out of the tree that is being processed.
  TempDir dir, out;
  ASSERT_TRUE(veldari::test::write_survey(dir.path()));
  const fs::path overview = out.path() / "overview.csv";
  const Outcome o = run_tool({"-m", model, "--overview", overview.native(), dir.str()});
  ASSERT_EQ(o.status, 0) << o.err;
  // The row "." holds the images directly in the processed folder. In each row the outcomes add up
  // to the images: cam1 has 3 with animals, 1 empty and 1 unreadable, 5 in all. The last folder is
  // named site "B",x, so the field is put in quotes and its own quotes are doubled.
  EXPECT_EQ(main::testing::read_file(overview),
            "folder,images,animals,humans,vehicles,empty,unreadable\n"
            ".,1,0,1,0,0,0\n"
            "cam1,5,3,0,0,1,1\n"
            "cam2/night,3,0,0,2,1,0\n"
            "\"site \"\"B\"\",x\",1,0,0,0,1,0\n");
  // Named twice, it is refused before any image is looked at.
  const Outcome twice = run_tool(
      {"-m", model, "--overview", overview.native(), "--csv", overview.native(), dir.str()});
  // The clash can be seen from the arguments alone, so it counts as a usage error (2) and not as a
  // failed run (1).
  EXPECT_EQ(twice.status, 2) << twice.err;
}

TEST(CliTool, FilesEqualThoseOfTheExportCommand) {
  TempDir dir, out;
  write_folder(dir.path());
  const fs::path csv = out.path() / "tool.csv", js = out.path() / "tool.json";
  const fs::path images = out.path() / "tool-images";
  // --humans include departs from the default, Intersect, so the image filter has to reach the
  // export as well; the same choice is repeated in the filterCriteria below.
  const Outcome o = run_tool({"-m", model, "--csv", csv.native(), "--json", js.native(),
                              "--image-dir", images.native(), "--humans", "include", dir.str()});
  ASSERT_EQ(o.status, 0) << o.err;

  main::testing::FakeHost host;
  // Points the application side at the same grid model; with another one the files could differ
  // for reasons that have nothing to do with the export.
  host.resources[main::MODEL_RESOURCE] = model;
  main::AppState state;
  // The diagnostics stream is shared by the whole process, so the old one is kept and put back
  // after the block.
  std::ostream* previous = util::diagnostics();
  util::set_diagnostics(nullptr);
  {
    main::Dispatcher dispatcher(host, state);
    // Turns a dispatch that answers through a callback into a plain call. The promise lives on
    // this stack frame and is captured by reference; get() holds the frame open until the answer
    // arrives. A command that never answers would block the test here.
    auto call = [&](std::string_view command, json args) {
      std::promise<bool> done;
      dispatcher.dispatch(command, args, [&](bool ok, json) { done.set_value(ok); });
      return done.get_future().get();
    };
    // Has to come before the exports, which write the records this run leaves behind. Threshold
    // 0.1 and recursive are spelled out because they are the defaults the tool ran with.
    ASSERT_TRUE(
        call("process", {{"path", dir.str()}, {"confidenceThreshold", 0.1}, {"recursive", true}}));
    ASSERT_TRUE(
        call("export", {{"format", "csv"}, {"outputPath", (out.path() / "app.csv").native()}}));
    ASSERT_TRUE(
        call("export", {{"format", "json"}, {"outputPath", (out.path() / "app.json").native()}}));
    // The criteria equal the tool's defaults except for humans, and all three kinds of boxes are
    // drawn, as they are without --no-boxes.
    ASSERT_TRUE(
        call("export_image_set",
             {{"outputPath", (out.path() / "app-images").native()},
              {"filterCriteria",
               {{"animals", "Include"},
                {"humans", "Include"},
                {"vehicles", "Intersect"},
                {"empty", "Intersect"}}},
              {"drawCriteria", {{"animals", true}, {"humans", true}, {"vehicles", true}}}}));
  }
  util::set_diagnostics(previous);

  const std::string tool_csv = main::testing::read_file(csv);
  // Without this, two CSV files that both lack the records would pass as equal.
  EXPECT_NE(tool_csv.find("sub/b.png"), std::string::npos);
  EXPECT_EQ(tool_csv, main::testing::read_file(out.path() / "app.csv"));
  EXPECT_EQ(main::testing::read_file(js), main::testing::read_file(out.path() / "app.json"));
  // The animal and the human image, both selected by Include; their bytes are compared, so the
  // drawn boxes have to agree too.
  for (const char* f : {"a.png", "sub/b.png"}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(fs::exists(images / f));
    EXPECT_EQ(main::testing::read_file(images / f),
              main::testing::read_file(out.path() / "app-images" / f));
  }
  // c.png shows nothing and the empty mode is Intersect, not Include, so it must not be in the
  // set.
  EXPECT_FALSE(fs::exists(images / "sub" / "c.png"));
}

}  // namespace
}  // namespace veldari::cli
