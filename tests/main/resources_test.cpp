/*
 * Checks how resource names become paths and where the model file is looked for. The first tests
 * cover the path rules alone, then the choice of folder beside an executable. The lookup table
 * builds a scratch tree for each case and passes the environment in as a value, so the variables
 * of the process running the tests play no part.
 */
#include "main/resources.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace veldari::main {
namespace {

namespace fs = std::filesystem;

TEST(Resources, ModelNameMapsIntoTheFolder) {
  // The leading `..` is dropped, not followed: the result stays in /opt/res instead of becoming
  // /opt/md_v5a.0.0-1280x1280.onnx.
  EXPECT_EQ(resolve_resource_in("/opt/res", "../md_v5a.0.0-1280x1280.onnx"),
            fs::path("/opt/res/md_v5a.0.0-1280x1280.onnx"));
  EXPECT_EQ(resolve_resource_in("/opt/res", "icons/32x32.png"),
            fs::path("/opt/res/icons/32x32.png"));
  // An inner `..` cancels the part before it, so `a` disappears and b.txt is left.
  EXPECT_EQ(resolve_resource_in("/opt/res", "./a/../b.txt"), fs::path("/opt/res/b.txt"));
}

// Refusal is an empty result. An absolute name is refused too, not re-rooted under the folder.
TEST(Resources, NamesLeadingNowhereAreRefused) {
  EXPECT_FALSE(resolve_resource_in("/opt/res", ""));
  EXPECT_FALSE(resolve_resource_in("/opt/res", ".."));
  EXPECT_FALSE(resolve_resource_in("/opt/res", "/etc/passwd"));
}

TEST(Resources, FolderOfAnExecutable) {
  // The process id keeps test processes running at the same time apart; the removal below clears
  // what an earlier process with the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("veldari-res-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  // Installed layout when there is no build-tree folder.
  EXPECT_EQ(resource_folder_for(root / "bin" / "veldari-detect"),
            root / "share" / "veldari-detector" / "resources");
  // The same executable path now gives another folder: the build-tree one wins once it exists, so
  // the answer depends on the disk at the time of the call.
  fs::create_directories(root / "resources");
  EXPECT_EQ(resource_folder_for(root / "bin" / "veldari-detect"), root / "resources");
  fs::remove_all(root);
}

// The places the model may be in, inside one scratch folder: a home with its default data
// folder, a separate XDG data folder, an install prefix and a build tree (executables in bin/).
enum class Place { chosen, xdg, home, installed, build };

// `present` lists the places that get a model file before the lookup, `found` the one that must
// win; nullopt means that no model is found.
struct LookupCase {
  const char* name;
  bool set_model;   // VELDARI_MODEL names <root>/chosen.onnx
  const char* xdg;  // XDG_DATA_HOME: "abs" (<root>/xdg), a relative value, or none
  std::set<Place> present;
  std::optional<Place> found;
};

TEST(Resources, ModelLookupOrder) {
  const std::vector<LookupCase> cases = {
      {"nothing anywhere", false, nullptr, {}, std::nullopt},
      {"build tree only", false, nullptr, {Place::build}, Place::build},
      {"installed before the build tree",
       false,
       nullptr,
       {Place::build, Place::installed},
       Place::installed},
      {"the user's copy before both",
       false,
       nullptr,
       {Place::home, Place::installed, Place::build},
       Place::home},
      {"XDG_DATA_HOME replaces ~/.local/share",
       false,
       "abs",
       {Place::xdg, Place::home},
       Place::xdg},
      {"~/.local/share is not read when XDG_DATA_HOME is set",
       false,
       "abs",
       {Place::home, Place::build},
       Place::build},
      {"a relative XDG_DATA_HOME is ignored", false, "rel", {Place::home}, Place::home},
      {"VELDARI_MODEL before everything",
       true,
       "abs",
       {Place::chosen, Place::xdg, Place::installed, Place::build},
       Place::chosen},
      {"VELDARI_MODEL is used even when missing", true, nullptr, {Place::home}, Place::chosen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("veldari-lookup");
    const fs::path home = root / "home";
    const fs::path xdg = root / "xdg";
    const fs::path prefix = root / "prefix";
    // Indexed by the value of Place, so the order here must match its enumerators:
    // Place::installed is 3, the share folder under the prefix. A new place needs its path at the
    // same position.
    const fs::path files[] = {
        root / "chosen.onnx",
        xdg / "veldari-detector" / MODEL_FILE_NAME,
        home / ".local/share/veldari-detector" / MODEL_FILE_NAME,
        prefix / "share/veldari-detector/resources" / MODEL_FILE_NAME,
        prefix / "resources" / MODEL_FILE_NAME,
    };
    for (Place p : c.present) {
      const fs::path& file = files[static_cast<int>(p)];
      fs::create_directories(file.parent_path());
      test::write_file(file, "model");
    }
    LookupEnvironment env;
    // Set whether or not the file was written: with only Place::home present, the lookup must
    // still return this missing path.
    if (c.set_model) env.veldari_model = files[0].string();
    // Any value but "abs" becomes the relative path "data".
    if (c.xdg) env.xdg_data_home = std::string(c.xdg) == "abs" ? xdg.string() : "data";
    env.home = home.string();
    // The executable is never created; its path alone leads to the folders under the prefix.
    const Resources resources(env, prefix / "bin" / "veldari-detect");

    const auto found = resources.find_model();
    if (c.found) {
      EXPECT_EQ(found, files[static_cast<int>(*c.found)]);
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
    // The model's resource name goes through the same lookup.
    EXPECT_EQ(resources.resolve("../md_v5a.0.0-1280x1280.onnx"), found);
  }
}

// No file is written here, so the path follows from the environment alone. A relative
// XDG_DATA_HOME counts as unset, and with no home either there is no path.
TEST(Resources, UserModelFileFollowsXdgDataHomeThenHome) {
  const auto user = [](std::optional<std::string> xdg, std::optional<std::string> home) {
    return Resources({std::nullopt, std::move(xdg), std::move(home)}, std::nullopt)
        .user_model_file();
  };
  EXPECT_EQ(user("/x/data", "/home/u"), fs::path("/x/data/veldari-detector") / MODEL_FILE_NAME);
  EXPECT_EQ(user(std::nullopt, "/home/u"),
            fs::path("/home/u/.local/share/veldari-detector") / MODEL_FILE_NAME);
  EXPECT_EQ(user("relative", "/home/u"),
            fs::path("/home/u/.local/share/veldari-detector") / MODEL_FILE_NAME);
  EXPECT_EQ(user(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace veldari::main
