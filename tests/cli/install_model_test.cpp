// veldari-detect install-model: the model checked, then copied once into the user data folder.
#include "cli/install_model.hpp"
#include "cli/options.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace veldari::cli {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return fs::path(VELDARI_FIXTURE_DIR) / name; }

// Leaves the model path and the program path unset, so that find_model can succeed here only
// through the data folder the test controls.
main::Resources resources_in(const fs::path& data_home) {
  return main::Resources({std::nullopt, data_home.string(), std::nullopt}, std::nullopt);
}

// A fixture that must be refused, with a part of the message that has to appear.
struct Refusal {
  const char* fixture;
  const char* reason;
};

TEST(InstallModel, CopiesTheModelAndRefusesOtherNetworksWithTheReason) {
  test::TempDir data("veldari-install");
  const auto resources = resources_in(data.path());
  // The installed name is fixed by MODEL_FILE_NAME and does not follow the source's name, here
  // grid.onnx.
  const fs::path target = data / "veldari-detector" / main::MODEL_FILE_NAME;

  auto installed = install_model(fixture("grid.onnx"), resources);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(*installed, target);
  const std::string model = test::read_file(fixture("grid.onnx"));
  EXPECT_EQ(test::read_file(target), model);
  EXPECT_EQ(resources.find_model(), target);  // both programs look here

  // Shapes are checked as well as the file format. The output needs three dimensions with 8 as the
  // last, which 1x64x4, 1x64x9 and 64x8 each break in their own way; the input must be 1280 pixels
  // on both sides. An empty or cut-off file counts as not being ONNX, while a file that is not
  // there has its own message.
  const std::vector<Refusal> refusals = {
      {"grid_four_columns.onnx",
       "gives an output of 1x64x4; the MegaDetector v5a model gives 1xNx8"},
      {"grid_four_classes.onnx", "gives an output of 1x64x9"},
      {"grid_rank2.onnx", "gives an output of 64x8"},
      {"grid_640.onnx",
       "takes an input of 1x3x640x640; the MegaDetector v5a model takes 1x3x1280x1280"},
      {"not_onnx.onnx", "is not an ONNX model"},
      {"empty.onnx", "is not an ONNX model"},
      {"truncated.onnx", "is not an ONNX model"},
      {"missing.onnx", "Model file not found: "},
  };
  // The good copy from above stays in place during the loop, so each refusal also shows that a
  // failed install does not touch a working model.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.fixture);
    auto refused = install_model(fixture(r.fixture), resources);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(r.reason), std::string::npos) << refused.error().message;
    EXPECT_NE(refused.error().message.find(fixture(r.fixture).string()), std::string::npos)
        << refused.error().message;
    // The copy in place is left as it was.
    EXPECT_EQ(test::read_file(target), model);
  }
  EXPECT_EQ(fs::directory_iterator(data / "veldari-detector")->path(), target);  // no leftovers
}

TEST(InstallModel, WithoutAHomeThereIsNowhereToPutIt) {
  // With the data folder unset as well, no target path can be formed. Even a valid model is then
  // refused, with an error that names the two variables to set.
  const main::Resources nowhere({std::nullopt, std::nullopt, std::nullopt}, std::nullopt);
  auto refused = install_model(fixture("grid.onnx"), nowhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no user data folder: neither HOME nor XDG_DATA_HOME is set");
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// The tool as `user` (a shell prefix such as a setpriv call) with the environment `env`.
ToolRun run_tool(const std::string& prefix, const std::string& env, const std::string& args,
                 const fs::path& io) {
  // env -i empties the environment, so a HOME, XDG_DATA_HOME or VELDARI_MODEL of the person
  // running the tests cannot change the lookup. The prefix stands before env and so still runs
  // with the caller's own environment. The arguments reach the shell unquoted: one string can hold
  // several words, but a path with a space would be split.
  const std::string command = prefix + " env -i " + env + " " VELDARI_DETECT_EXE " " + args + " >" +
                              (io / "out").string() + " 2>" + (io / "err").string();
  // std::system gives a wait status, not the exit code: on Linux a tool that exits with 3 comes
  // back as 768, and WEXITSTATUS turns that into 3 again. It is only meaningful after a normal
  // exit, hence the -1 otherwise.
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::read_file(io / "out"),
          test::read_file(io / "err")};
}

TEST(InstallModel, AnUnwritableDataFolderFailsWithTheSystemsReason) {
  // Root ignores permissions: the tool runs as nobody, in a folder it may read but not write.
  const std::string user =
      ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
  test::TempDir root("veldari-install");
  // Mode 0755: the unprivileged user must be able to pass through this folder to reach the data
  // folder inside it.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const fs::path io = root / "io";
  fs::create_directory(io);
  fs::permissions(io, fs::perms::all);
  const fs::path data = root / "data";
  fs::create_directory(data);
  // Mode 0555: the owner has no write permission either, so creating a folder in it also fails
  // when the tests run as an ordinary user and no setpriv is used.
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // A trial run that needs no model and no data folder. If it fails, setpriv or access to the
  // build folder is the likely cause, and the permission checks below would say nothing about
  // install-model.
  if (run_tool(user, "", "--version", io).status != 0) {
    GTEST_SKIP() << "the tool cannot be run as an unprivileged user from this build folder";
  }

  const ToolRun run = run_tool(user, "XDG_DATA_HOME=" + data.string(),
                               "install-model " + fixture("grid.onnx").string(), io);
  EXPECT_EQ(run.status, EXIT_FAILED);
  EXPECT_EQ(run.out, "");
  // The whole text is compared, so the message must name the folder that could not be made, not
  // only the system's reason.
  EXPECT_EQ(run.err, "veldari-detect: cannot create the folder " +
                         (data / "veldari-detector").string() + ": Permission denied\n");
  EXPECT_FALSE(fs::exists(data / "veldari-detector"));

  // The folder exists but takes no new file.
  fs::create_directory(data / "veldari-detector");
  const ToolRun second = run_tool(user, "XDG_DATA_HOME=" + data.string(),
                                  "install-model " + fixture("grid.onnx").string(), io);
  EXPECT_EQ(second.status, EXIT_FAILED);
  // Now the folder is there and the file is what fails, so the message has to name the file.
  EXPECT_NE(second.err.find((data / "veldari-detector" / main::MODEL_FILE_NAME).string()),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("Permission denied"), std::string::npos) << second.err;
  EXPECT_TRUE(fs::is_empty(data / "veldari-detector"));
}

TEST(InstallModel, TheCommandLine) {
  test::TempDir root("veldari-install");
  const fs::path io = root / "io";
  fs::create_directory(io);
  // The data folder is not created beforehand, so the install has to make both it and
  // veldari-detector inside it.
  const std::string env = "XDG_DATA_HOME=" + (root / "data").string();

  const ToolRun ok = run_tool("", env, "install-model " + fixture("grid.onnx").string(), io);
  EXPECT_EQ(ok.status, EXIT_OK) << ok.err;
  EXPECT_EQ(ok.out, "Installed the model as " +
                        (root / "data/veldari-detector" / main::MODEL_FILE_NAME).string() + "\n");
  // The run then finds it without --model.
  const fs::path images = root / "images";
  // Left empty on purpose: the run has no image to process and ends with EXIT_OK, which is enough
  // to show that the model was found.
  fs::create_directory(images);
  const ToolRun found = run_tool("", env, images.string(), io);
  EXPECT_EQ(found.status, EXIT_OK) << found.err;

  // The whole tool's help names the command and the lookup order, with the other commands.
  const ToolRun help = run_tool("", env, "--help", io);
  EXPECT_EQ(help.status, EXIT_OK);
  for (const char* part :
       {"install-model FILE", "Model lookup, the first found wins:", "$VELDARI_MODEL",
        "$XDG_DATA_HOME/veldari-detector/", "PREFIX/share/veldari-detector/resources/",
        "merge FOLDER PART...", "merge-md OUT IN..."}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
  }

  // A missing FILE is a mistake in the command line and gives EXIT_USAGE. The refused model below
  // is a well-formed command that could not be carried out, so it gives EXIT_FAILED.
  const ToolRun usage = run_tool("", env, "install-model", io);
  EXPECT_EQ(usage.status, EXIT_USAGE);
  EXPECT_NE(usage.err.find("FILE is required"), std::string::npos) << usage.err;

  const ToolRun refused =
      run_tool("", env, "install-model " + fixture("grid_640.onnx").string(), io);
  EXPECT_EQ(refused.status, EXIT_FAILED);
  EXPECT_NE(refused.err.find("takes an input of 1x3x640x640"), std::string::npos) << refused.err;
}

TEST(InstallModel, WithoutAModelTheRunSaysHowToInstallIt) {
  test::TempDir root("veldari-install");
  const fs::path io = root / "io";
  fs::create_directory(io);
  // Only HOME is set, so the data folder falls back to .local/share below it, and the advice in
  // the message must show that full path.
  const ToolRun run = run_tool("", "HOME=" + (root / "home").string(), root.str(), io);
  EXPECT_EQ(run.status, EXIT_FAILED);
  EXPECT_EQ(run.err,
            "veldari-detect: No model file found. Install it once with `veldari-detect "
            "install-model FILE`, which copies it to " +
                (root / "home/.local/share/veldari-detector" / main::MODEL_FILE_NAME).string() +
                ", or give --model FILE.\n");
}

}  // namespace
}  // namespace veldari::cli
