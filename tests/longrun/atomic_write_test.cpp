/*
 * Takes one folder through the outcomes of write_file_atomically: replacing a longer file,
 * creating a new one and failing on a missing parent. The steps share the folder, so the entry
 * count depends on the two writes before it.
 */
#include "main/atomic_write.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

TEST(AtomicWrite, ReplacesWholeFileWithUsualMode) {
  // The process id keeps test processes running at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("longrun-aw-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "out.txt";
  { std::ofstream(file) << "a much longer old content that must not survive"; }
  // The length 9 is needed: without it the string would end at the NUL, after "new".
  const std::string content("new\0bytes", 9);
  ASSERT_TRUE(veldari::longrun::write_file_atomically(file, content).has_value());
  EXPECT_EQ(read_all(file), content);

  // A fixed umask makes the expected mode 0666 without 022, that is 0644, whatever the caller's
  // umask.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(veldari::longrun::write_file_atomically(dir / "fresh.txt", "x").has_value());
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Nothing but the two files: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  const auto failed = veldari::longrun::write_file_atomically(dir / "missing" / "f.txt", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("missing/f.txt"), std::string::npos);
  fs::remove_all(dir);
}
