/*
 * Checks how resource names become paths under a folder, how that folder is found from an
 * executable's path, and what the running program says its own path is.
 */
#include "main/resources.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

namespace veldari::app {
namespace {

namespace fs = std::filesystem;

TEST(Resources, ModelNameMapsIntoTheFolder) {
  // The leading ".." is dropped instead of climbing to /opt, so the model lands directly in the
  // folder.
  EXPECT_EQ(resolve_resource_in("/opt/res", "../md_v5a.0.0-1280x1280.onnx"),
            fs::path("/opt/res/md_v5a.0.0-1280x1280.onnx"));
  EXPECT_EQ(resolve_resource_in("/opt/res", "icons/32x32.png"),
            fs::path("/opt/res/icons/32x32.png"));
  EXPECT_EQ(resolve_resource_in("/opt/res", "./a/../b.txt"), fs::path("/opt/res/b.txt"));
}

TEST(Resources, NamesLeadingNowhereAreRefused) {
  EXPECT_FALSE(resolve_resource_in("/opt/res", ""));
  EXPECT_FALSE(resolve_resource_in("/opt/res", ".."));
  EXPECT_FALSE(resolve_resource_in("/opt/res", "/etc/passwd"));
}

TEST(Resources, FolderOfAnExecutable) {
  // The process id keeps runs at the same time apart, and remove_all clears what an earlier run
  // with that id left.
  const fs::path root = fs::temp_directory_path() / ("veldari-res-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  // Installed layout when there is no build-tree folder.
  EXPECT_EQ(resource_folder_for(root / "bin" / "veldari-detect"),
            root / "share" / "veldari-detector" / "resources");
  // Adding this folder alone changes the answer for the same executable, so the installed layout
  // has to be checked first.
  fs::create_directories(root / "resources");
  EXPECT_EQ(resource_folder_for(root / "bin" / "veldari-detect"), root / "resources");
  fs::remove_all(root);
}

TEST(Resources, CurrentExecutableIsThisTest) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "app_unit_test");
}

}  // namespace
}  // namespace veldari::app
