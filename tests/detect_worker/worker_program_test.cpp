/*
 * Checks which path worker_program_for picks for a tool in bin: a worker under libexec wins over
 * one next to the tool, and nothing is returned when neither can run. The steps share one scratch
 * tree and build on the files left by the step before, so their order matters.
 */
#include "detect_worker/worker_program.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace veldari::detect_worker {
namespace {

namespace fs = std::filesystem;

TEST(WorkerProgram, InstalledOrBesideTheTool) {
  const fs::path root =
      fs::temp_directory_path() / ("veldari-worker-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "libexec" / "veldari-detector");
  const fs::path tool = root / "bin" / "veldari-detect";
  const fs::path installed = root / "libexec" / "veldari-detector" / "veldari-detect-worker";
  const fs::path beside = root / "bin" / "veldari-detect-worker";
  auto place = [](const fs::path& file, fs::perms perms) {
    test::write_file(file, "#!/bin/sh\n");
    fs::permissions(file, perms);
  };
  EXPECT_EQ(worker_program_for(tool), std::nullopt) << "none anywhere";
  place(beside, fs::perms::owner_read);
  EXPECT_EQ(worker_program_for(tool), std::nullopt) << "a file that cannot run";
  place(beside, fs::perms::owner_all);
  EXPECT_EQ(worker_program_for(tool), beside) << "a build tree";
  place(installed, fs::perms::owner_all);
  EXPECT_EQ(worker_program_for(tool), installed) << "the installed one first";
  // The file must go before a folder can take its name. A folder normally has execute bits too, so
  // a check of permissions alone would accept it.
  fs::remove(installed);
  fs::create_directory(installed);
  EXPECT_EQ(worker_program_for(tool), beside) << "a folder of that name is no program";
  fs::remove_all(root);
}

}  // namespace
}  // namespace veldari::detect_worker
