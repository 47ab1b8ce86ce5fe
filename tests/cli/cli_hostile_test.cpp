// veldari-detect against what a careless or hostile folder holds: outputs that overwrite each
// other or cannot be written, pipes and crafted photos, links planted in the export folder,
// control characters in names. Each run is bounded in time (timeout) and memory (prlimit --as),
// so a hang or a flood of memory fails the test instead of the machine.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <map>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../main/test_support.hpp"
#include "support/deep_folder.hpp"
#include "support/scratch_mount.hpp"
#include "tool_runner.hpp"

namespace veldari::cli {
namespace {

using main::testing::Cell;
using main::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// The tool under a time limit of 60 s and an address-space limit of 3 GiB (a run over the
// fixture model needs well under 1 GiB; the hostile files below asked for 2.7 GB and more).
Outcome run_bounded(const std::vector<std::string>& args, const fs::path& cwd = {}) {
  // The parts are joined in the order cd, timeout, prlimit, tool. The && stops the command when
  // the folder cannot be entered, so the tool never runs in the wrong place.
  std::string prefix = cwd.empty() ? "" : "cd " + quoted(cwd.native()) + " && ";
  // KILL cannot be caught or ignored, so a run that hangs ends here and fails the status check of
  // its test.
  prefix += "timeout -s KILL 60 ";
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer reserves terabytes of address space for itself: there, time alone.)
  prefix += "prlimit --as=3221225472 ";
#endif
  return run_tool(args, prefix);
}

// std::getline drops the newline and yields no empty entry after a final one, so back() is the
// last line the tool wrote. The tests use this to check which message comes last.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const std::string model = main::testing::fixture("grid.onnx").native();

std::vector<uchar> small_jpeg(bool progressive = false) {
  cv::Mat img(16, 16, CV_8UC3, cv::Scalar(40, 80, 120));
  std::vector<uchar> bytes;
  cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
  return bytes;
}

void write(const fs::path& file, const std::vector<uchar>& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A small JPEG whose frame header claims 30000x30000 pixels (2.7 GB decoded).
std::vector<uchar> huge_header_jpeg() {
  auto bytes = small_jpeg();
  // Starts behind the two-byte start marker and looks for FF C0, the baseline frame header. After
  // the marker come two bytes of length and one of precision, so the height is at i + 5 and the
  // width at i + 7; the bound i + 9 keeps the writes, which reach i + 8, inside the file.
  for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      for (std::size_t at : {i + 5, i + 7}) {
        // JPEG stores these numbers high byte first: 30000 is 0x7530, written as 0x75 and 0x30.
        bytes[at] = 30000 >> 8;
        bytes[at + 1] = 30000 & 0xFF;
      }
      break;
    }
  }
  return bytes;
}

// A progressive JPEG whose last scan is repeated until the file has 10000 scans.
std::vector<uchar> many_scans_jpeg() {
  const auto bytes = small_jpeg(true);
  std::size_t last_sos = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    // FF DA starts a scan. Inside the coded data a byte FF is followed by 00, so the pair cannot
    // turn up there by chance, and the last match is the last scan.
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) last_sos = i;
  }
  const std::vector<uchar> scan(bytes.begin() + static_cast<std::ptrdiff_t>(last_sos),
                                bytes.end() - 2);  // up to EOI
  // Everything but the two-byte end marker, which has to come after the added scans and is
  // appended again below.
  std::vector<uchar> out(bytes.begin(), bytes.end() - 2);
  for (int i = 0; i < 10000; ++i) out.insert(out.end(), scan.begin(), scan.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

TEST(CliHostile, PhotosThatWouldHangOrFloodBecomeFailedRecords) {
  // The results and the image set go to a second folder, because an image folder inside the
  // searched one is refused.
  TempDir dir, out;
  main::testing::write_image(dir.path() / "fine.png", Cell::animal);
  write(dir.path() / "huge.jpg", huge_header_jpeg());
  write(dir.path() / "scans.jpg", many_scans_jpeg());
  // A real photo followed by 3 GiB of nothing (a sparse file).
  main::testing::write_image(dir.path() / "tail.png");
  // The shift is done in std::uintmax_t, since 3 << 30 does not fit a 32-bit int. The PNG at the
  // front stays intact, so only the size of the file can be the reason for its refusal.
  fs::resize_file(dir.path() / "tail.png", std::uintmax_t{3} << 30);

  const fs::path results = out.path() / "r.json";
  const Outcome o = run_bounded({"-v", "-m", model, "--json", results.native(), "--image-dir",
                                 (out.path() / "set").native(), "--empty", "include", dir.str()});
  // Photos that cannot be read are results, not a failure of the run, so the status stays 0.
  ASSERT_EQ(o.status, 0) << o.err;
  std::map<std::string, std::string> failures;
  const json written = json::parse(main::testing::read_file(results));
  for (const auto& image : written["images"]) {
    if (image["error"].is_string()) failures[image["file"]] = image["error"];
  }
  ASSERT_EQ(failures.size(), 3u) << o.err;
  EXPECT_NE(failures["huge.jpg"].find("30000x30000 pixels needs more than the decoder memory"),
            std::string::npos)
      << failures["huge.jpg"];
  EXPECT_NE(failures["scans.jpg"].find("more than 500 scans"), std::string::npos)
      << failures["scans.jpg"];
  EXPECT_NE(failures["tail.png"].find("larger than the 512 MiB"), std::string::npos)
      << failures["tail.png"];
  // The export is told the same: one image written, the others could not be read.
  EXPECT_NE(o.err.find("The image export has completed. 1 image was written to"), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("3 selected images could not be read"), std::string::npos) << o.err;
}

TEST(CliHostile, OutputsAreCheckedBeforeTheFirstImage) {
  TempDir dir, out;
  main::testing::write_image(dir.path() / "a.png");
  main::testing::write_bytes(out.path() / "old.csv", "earlier results");
  fs::create_symlink(out.path() / "old.csv", out.path() / "link.csv");
  fs::create_directory(out.path() / "folder.cp");
  // Opening a pipe for reading waits until somebody writes to it, so the tool has to look at the
  // kind of file first; otherwise the run would hang until the time limit.
  ASSERT_EQ(::mkfifo((out.path() / "pipe.cp").c_str(), 0644), 0);
  const std::string o_dir = out.str();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 is for a command line that contradicts itself or has a bad value, status 1 for one
  // that is well formed but meets the wrong thing on disk. Outputs are compared by the file they
  // lead to, not by spelling: link.csv and ./old.csv are the same file.
  const std::vector<Case> cases = {
      {"two outputs, one file",
       {"--csv", o_dir + "/old.csv", "--json", o_dir + "/old.csv"},
       2,
       "--csv and --json both name \"" + o_dir + "/old.csv\"; give each output a name of its own"},
      {"one file through a link",
       {"--csv", o_dir + "/link.csv", "--md-json", o_dir + "/./old.csv"},
       2,
       "--csv and --md-json both name \"" + o_dir + "/link.csv\" (as \"" + o_dir + "/./old.csv\")"},
      {"missing folder",
       {"--csv", o_dir + "/night/r.csv"},
       1,
       "veldari-detect: The folder \"" + o_dir + "/night\" of --csv \"" + o_dir +
           "/night/r.csv\" does not exist\n"},
      {"image folder below a file",
       {"--image-dir", o_dir + "/old.csv/set"},
       1,
       "veldari-detect: Cannot write --image-dir \"" + o_dir + "/old.csv/set\": Not a directory\n"},
      {"image folder inside the searched folder",
       {"--image-dir", dir.str() + "/cam/../boxes"},
       1,
       "veldari-detect: --image-dir \"" + dir.str() + "/cam/../boxes\" is inside \"" + dir.str() +
           "\", whose sub-folders are searched: a later run would take its copies for photos; "
           "choose a folder outside it, or run with --no-recursive\n"},
      {"checkpoint is a folder",
       {"--checkpoint", o_dir + "/folder.cp"},
       1,
       "veldari-detect: Cannot read checkpoint " + o_dir + "/folder.cp: it is a folder\n"},
      {"checkpoint is a pipe",
       {"--checkpoint", o_dir + "/pipe.cp"},
       1,
       "veldari-detect: Cannot read checkpoint " + o_dir + "/pipe.cp: it is not a regular file\n"},
      {"checkpoint every 0",
       {"--checkpoint", o_dir + "/run.cp", "--checkpoint-every", "0"},
       2,
       "the checkpoint interval must be a whole number of images from 1 up, not '0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-m", model};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir.str());
    const Outcome o = run_bounded(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    // Refused before the run: the model was not even loaded.
    EXPECT_EQ(o.err.find("Loading MegaDetector model"), std::string::npos) << o.err;
  }
  EXPECT_EQ(main::testing::read_file(out.path() / "old.csv"), "earlier results");
  EXPECT_FALSE(fs::exists(out.path() / "run.cp"));
}

TEST(CliHostile, AResultsFileNeverReplacesAPhotoOfTheRun) {
  TempDir dir, out;
  main::testing::write_image(dir.path() / "a.png", Cell::animal);
  main::testing::write_image(dir.path() / "cam" / "b.png");
  const std::string photo_a = main::testing::read_file(dir.path() / "a.png");
  const std::string photo_b = main::testing::read_file(dir.path() / "cam" / "b.png");
  // The link is outside the searched folder, but writing through it would replace the photo it
  // leads to.
  fs::create_symlink(dir.path() / "cam" / "b.png", out.path() / "link.csv");
  struct Case {
    const char* option;
    fs::path file;
  };
  // The photos are named directly, in a sub-folder, through .. and through a link; each spelling
  // has to be recognised as a photo of the run.
  const std::vector<Case> cases = {
      {"--csv", dir.path() / "a.png"},
      {"--json", dir.path() / "cam" / "b.png"},
      {"--md-json", dir.path() / "cam" / ".." / "a.png"},
      {"--overview", dir.path() / "a.png"},
      {"--csv", out.path() / "link.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome o = run_bounded({"-m", model, c.option, c.file.native(), dir.str()});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(std::string(c.option) + " \"" + c.file.generic_string() +
                         "\" is one of the processed photos and is not replaced"),
              std::string::npos)
        << o.err;
  }
  EXPECT_EQ(main::testing::read_file(dir.path() / "a.png"), photo_a);
  EXPECT_EQ(main::testing::read_file(dir.path() / "cam" / "b.png"), photo_b);
  // A file of the folder that is no photo, and a photo below a folder the run does not enter,
  // are written as named; so is an image folder inside it when its sub-folders are not searched.
  const Outcome o =
      run_bounded({"-m", model, "--csv", (dir.path() / "notes.csv").native(), "--json",
                   (dir.path() / "cam" / "b.png").native(), "--no-recursive", "--image-dir",
                   (dir.path() / "boxes").native(), dir.str()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(main::testing::read_file(dir.path() / "notes.csv").find("a.png"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "boxes" / "a.png"));
}

TEST(CliHostile, OutputsNamedRelativeToTheWorkingFolder) {
  TempDir dir, work;
  main::testing::write_image(dir.path() / "a.png", Cell::animal);
  const Outcome o = run_bounded(
      {"-m", model, "--csv", "r.csv", "--image-dir", "set/deep", dir.str()}, work.path());
  // set and deep do not exist beforehand: the image folder is created with its parents, whereas
  // the missing folder of a results file is refused.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::is_regular_file(work.path() / "r.csv"));
  EXPECT_TRUE(fs::is_regular_file(work.path() / "set" / "deep" / "a.png"));
}

TEST(CliHostile, ImageSetThatCannotBeWrittenExitsOne) {
  TempDir dir, out;
  main::testing::write_image(dir.path() / "a.png", Cell::animal);
  main::testing::write_image(dir.path() / "sub" / "b.png", Cell::animal);
  main::testing::write_bytes(out.path() / "victim.txt", "someone else's");
  fs::create_directories(out.path() / "elsewhere");
  fs::create_directories(out.path() / "set");
  // Link targets are relative to the folder set, so ../victim.txt is the file beside it. a.png
  // would be written through the file link and sub/b.png through the folder link.
  fs::create_symlink("../victim.txt", out.path() / "set" / "a.png");
  fs::create_directory_symlink("../elsewhere", out.path() / "set" / "sub");
  const std::string set = (out.path() / "set").native();
  const Outcome o = run_bounded({"-m", model, "--image-dir", set, dir.str()});
  EXPECT_EQ(o.status, 1) << o.err;
  const auto l = lines(o.err);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back(), "veldari-detect: 2 of 2 images could not be written to \"" + set +
                          "\": \"a.png\" is a symbolic link, which the export does not follow");
  EXPECT_EQ(main::testing::read_file(out.path() / "victim.txt"), "someone else's");
  EXPECT_TRUE(fs::is_empty(out.path() / "elsewhere"));
}

TEST(CliHostile, ImageSetOntoAFullDiskExitsOneAndKeepsOlderFiles) {
  TempDir dir, out;
  for (int i = 0; i < 6; ++i) {
    // Random pixels hardly compress: 1280 * 1280 * 3 is about 4.9 MB per photo, so the 6 MiB disk
    // cannot take all six.
    cv::Mat noise(1280, 1280, CV_8UC3);
    cv::randu(noise, 0, 255);
    noise(cv::Rect(3 * 160, 2 * 160, 160, 160)).setTo(cv::Scalar(255, 255, 255));
    cv::imwrite((dir.path() / (std::to_string(i) + ".png")).native(), noise);
  }
  test::ScratchMount disk(out.path() / "disk", "size=6m");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  // 5.png is in the way of the export of the same name; it may be replaced by a whole new image or
  // stay as it was, but never be lost or cut short.
  main::testing::write_bytes(out.path() / "disk" / "5.png", "the older copy");
  const std::string set = (out.path() / "disk").native();
  const Outcome o = run_bounded({"-m", model, "--image-dir", set, dir.str()});
  EXPECT_EQ(o.status, 1) << o.err;
  const auto l = lines(o.err);
  ASSERT_FALSE(l.empty());
  EXPECT_TRUE(l.back().starts_with("veldari-detect: ")) << o.err;
  EXPECT_TRUE(l.back().ends_with(" of 6 images could not be written to \"" + set +
                                 "\": No space left on device"))
      << l.back();
  for (const auto& e : fs::directory_iterator(out.path() / "disk")) {
    const std::string name = e.path().filename();
    EXPECT_FALSE(name.starts_with(".")) << name;  // no temporary file left
    if (name == "5.png" && main::testing::read_file(e.path()) == "the older copy") continue;
    // cv::imread returns an empty matrix for a file it cannot decode, so a partly written image
    // would be caught.
    EXPECT_FALSE(cv::imread(e.path().native()).empty()) << name << " is not a whole image";
  }
}

TEST(CliHostile, AFolderThatCannotBeReadIsSkippedAndTheToolExitsOne) {
  TempDir dir, out;
  main::testing::write_image(dir.path() / "a.png", Cell::animal);
  fs::create_directory(dir.path() / "deep");
  // A path too long for the system stops root as well, whereas removed permissions would not.
  test::make_too_deep(dir.path() / "deep");
  const fs::path csv = out.path() / "r.csv";
  const Outcome o = run_bounded({"-m", model, "--csv", csv.native(), dir.str()});
  EXPECT_EQ(o.status, 1) << o.err;
  // Everything that could be done is written.
  EXPECT_NE(main::testing::read_file(csv).find("a.png"), std::string::npos);
  const auto l = lines(o.err);
  // Guards the index l.size() - 2, which would wrap around with fewer than two lines.
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2],
            "veldari-detect: 1 image: 1 with animals, 0 with humans, 0 with vehicles, 0 empty, 0 "
            "could not be read, 1 skipped folders or files");
  EXPECT_TRUE(
      l.back().starts_with("veldari-detect: 1 folder or file was skipped because it "
                           "could not be read: Cannot read \"" +
                           dir.str() + "/deep/"))
      << l.back();
  EXPECT_TRUE(l.back().ends_with("\": File name too long")) << l.back();
}

TEST(CliHostile, ACheckpointThatCannotBeSavedIsSaidAtOnceAndTheRunGoesOn) {
  TempDir dir, out;
  // Long names make long records: the journal outgrows the small disk within the run.
  for (int i = 0; i < 40; ++i) {
    // The letter repeats after 26 photos, so the number keeps the names apart: photos 0 and 26
    // both start with a. The names alone come to about 7.4 kB, and the rest of the records takes
    // the journal past the 8 KiB disk.
    main::testing::write_image(dir.path() / (std::string(180, static_cast<char>('a' + i % 26)) +
                                             std::to_string(i) + ".png"));
  }
  test::ScratchMount disk(out.path() / "disk", "size=8k");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  const fs::path csv = out.path() / "r.csv";
  const Outcome o = run_bounded({"-m", model, "--csv", csv.native(), "--checkpoint",
                                 (out.path() / "disk" / "run.cp").native(), "--checkpoint-every",
                                 "1", dir.str()});
  EXPECT_EQ(o.status, 1) << o.err;
  const auto l = lines(o.err);
  const auto said = std::find_if(l.begin(), l.end(), [](const std::string& line) {
    return line.find("the run goes on, and the checkpoint keeps what it held before") !=
           std::string::npos;
  });
  ASSERT_NE(said, l.end()) << o.err;
  EXPECT_NE(said->find("No space left on device"), std::string::npos) << *said;
  // Said while the run was going, before its last progress line.
  const auto last = std::find(l.begin(), l.end(), "100% (40/40)");
  ASSERT_NE(last, l.end()) << o.err;
  EXPECT_LT(said, last);
  // The run went on to the end and wrote its results.
  EXPECT_EQ(lines(main::testing::read_file(csv)).size(), 41u);
}

TEST(CliHostile, AClosedStandardOutputOrErrorEndsOnlyItsOwnWriting) {
  TempDir dir, out;
  for (int i = 0; i < 12; ++i) {
    main::testing::write_image(dir.path() / ("img" + std::to_string(i) + ".png"),
                               i % 3 ? Cell::animal : Cell::none);
  }
  const fs::path expected = out.path() / "expected.csv";
  // The reference comes from a run whose streams are left open; the cases must produce the same
  // bytes.
  ASSERT_EQ(run_bounded({"-m", model, "--csv", expected.native(), dir.str()}).status, 0);
  struct Case {
    const char* name;
    std::string redirection;  // after the command
  };
  // --verbose writes a line per image to standard output; the progress goes to standard error.
  const std::vector<Case> cases = {
      {"standard output read by a reader that is gone", " | true"},
      {"standard error read by a reader that is gone", " 2>&1 >/dev/null | true"},
      {"both closed", " >&- 2>&-"},
  };
  // true exits without reading, so a later write meets a broken pipe. In the second case the order
  // matters: 2>&1 sends errors into the pipe before >/dev/null takes standard output away. With
  // both descriptors closed, the next file opened could get number 1 or 2, and the CSV comparison
  // would show messages written into it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path csv = out.path() / "r.csv";
    const fs::path status = out.path() / "status";
    // Built by hand instead of with run_bounded, because the redirection has to follow the
    // arguments.
    std::string command = "timeout -s KILL 60 " + cli::quoted(VELDARI_DETECT_EXE);
    for (const std::string& a :
         {std::string("-v"), std::string("-m"), model, std::string("--csv"), csv.native(),
          std::string("--checkpoint"), (out.path() / "run.cp").native(), dir.str()}) {
      command += " " + cli::quoted(a);
    }
    // The status of a pipeline is that of its last command, true; PIPESTATUS[0] is the tool's,
    // passed on by timeout. It goes to a file so that the test can read it after the shell has
    // ended.
    command += c.redirection + "; echo ${PIPESTATUS[0]} >" + cli::quoted(status.native());
    // PIPESTATUS belongs to bash, while std::system starts sh, hence the inner bash -c and the
    // second round of quoting.
    ASSERT_EQ(std::system(("bash -c " + cli::quoted(command)).c_str()), 0);
    EXPECT_EQ(main::testing::read_file(status), "0\n");
    EXPECT_EQ(main::testing::read_file(csv), main::testing::read_file(expected));
    // A completed run removes its checkpoint, so a file still here would mean the tool ended
    // early.
    EXPECT_FALSE(fs::exists(out.path() / "run.cp"));
    // The next case must write its own results and not pass on these.
    fs::remove(csv);
  }
}

TEST(CliHostile, ControlCharactersInNamesAreShownEscaped) {
  TempDir dir;
  // The first sequence sets a terminal's title and the last clears its screen. The folder does not
  // exist, so the error has to print its name.
  const std::string missing = dir.str() + "/cam\x1b]0;owned\x07\x1b[2J";
  const Outcome o = run_bounded({"-m", model, missing});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("cam\\x1B]0;owned\\x07\\x1B[2J"), std::string::npos) << o.err;
}

TEST(CliHostile, ProgressJsonMakesEveryLineJson) {
  TempDir dir;
  main::testing::write_image(dir.path() / "a.jpg", Cell::animal);
  std::string bytes = main::testing::read_file(dir.path() / "a.jpg");
  main::testing::write_bytes(dir.path() / "cut.jpg", bytes.substr(0, bytes.size() / 2));
  // The end of the run's lines too: the summary and a failure.
  const Outcome o = run_bounded({"--progress-json", "-m", model, "--csv", dir.str(), dir.str()});
  // --csv names the searched folder itself, which cannot be written as a file, so the run ends
  // with an error.
  EXPECT_EQ(o.status, 1) << o.err;
  const auto l = lines(o.err);
  ASSERT_FALSE(l.empty());
  for (const auto& line : l) {
    // With exceptions switched off, a line that is no JSON gives a discarded value, which is not
    // an object, and the failure shows the line.
    const json parsed = json::parse(line, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << line;
  }
  EXPECT_TRUE(json::parse(l.back()).contains("error")) << o.err;
}

}  // namespace
}  // namespace veldari::cli
