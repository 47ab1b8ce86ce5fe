// The atomic file: what readers see while it is written, abandoned and large writers, pipes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace veldari::util {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Names every entry of a folder, to check that no temporary file was left behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  test::TempDir scratch_{"veldari-util"};
  fs::path dir_ = scratch_.path();
};

TEST_F(AtomicFileTest, AbandonedWriterRemovesItsTemporaryFile) {
  const auto target = dir_ / "out.txt";
  write_file(target, "old");
  {
    auto f = AtomicFile::create(target);
    ASSERT_TRUE(f.has_value());
    f->write(std::string(20000, 'n'));
    EXPECT_EQ(entries(dir_).size(), 2u);  // the target and the temporary file
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"out.txt"});
}

TEST_F(AtomicFileTest, WritesOfEverySizeArriveInOrder) {
  const auto target = dir_ / "out.txt";
  auto f = AtomicFile::create(target, AtomicFile::min_buffer_size);
  ASSERT_TRUE(f.has_value());
  std::string expected;
  // Pieces smaller than, around and several times the buffer size.
  for (std::size_t n = 0; n < 80; ++n) {
    const std::string piece(n * 53, static_cast<char>('a' + n % 26));
    f->write(piece);
    f->put('|');
    expected += piece + "|";
  }
  ASSERT_TRUE(f->commit().has_value());
  EXPECT_EQ(read_file(target), expected);
  EXPECT_FALSE(f->commit().has_value());  // one commit per writer
}

TEST_F(AtomicFileTest, LargeFileThroughWriterThreadKeepsOrder) {
  // Small buffers make many handovers between this thread and the writer thread.
  const auto target = dir_ / "big.txt";
  auto f = AtomicFile::create(target, AtomicFile::min_buffer_size);
  ASSERT_TRUE(f.has_value());
  std::string expected;
  for (std::size_t i = 0; expected.size() < 3 * AtomicFile::background_threshold; ++i) {
    const std::string piece = std::to_string(i) + std::string(i % 37, '.') + "\n";
    f->write(piece);
    expected += piece;
  }
  ASSERT_TRUE(f->commit().has_value());
  EXPECT_EQ(read_file(target), expected);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"big.txt"});
}

TEST_F(AtomicFileTest, AbandonedLargeWriterStopsAndCleansUp) {
  const auto target = dir_ / "big.txt";
  {
    auto f = AtomicFile::create(target);
    ASSERT_TRUE(f.has_value());
    f->write(std::string(4 * AtomicFile::background_threshold, 'z'));
  }
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(AtomicFileTest, PipeBehindALinkIsWrittenInPlace) {
  // Like /dev/stdout when the output goes to a pipe: a link whose target is no path at all.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string link = "/proc/self/fd/" + std::to_string(fds[1]);
  const auto r = write_file_atomic(link, "through the pipe");
  ::close(fds[1]);
  char buf[64] = {};
  const auto n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "through the pipe");
}

TEST_F(AtomicFileTest, TemporariesOfAKilledWriterGoWhenTheFileIsWrittenNext) {
  // A process that has ended: its id is no longer in use (for the moment of this test).
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string dead = std::to_string(ended);
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> left = {
      ".out.csv.tmp-" + dead + "-1f2e-0",    // the killed writer's: removed
      ".out.csv.tmp-1-1f2e-0",               // a running process's: kept
      ".out.csv.tmp-" + self + "-aa-1",      // this process's own: kept
      ".other.csv.tmp-" + dead + "-1f2e-0",  // another file's: kept
      ".out.csv.tmp-" + dead + "-notes",     // not of the pattern: kept
  };
  for (const auto& name : left) write_file(dir_ / name, "partial");
  ASSERT_TRUE(write_file_atomic(dir_ / "out.csv", "results").has_value());
  std::vector<std::string> want(left.begin() + 1, left.end());
  want.push_back("out.csv");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(dir_), want);
}

TEST_F(AtomicFileTest, WholeFileHelper) {
  ASSERT_TRUE(write_file_atomic(dir_ / "a.txt", "hello").has_value());
  EXPECT_EQ(read_file(dir_ / "a.txt"), "hello");
  const auto r = write_file_atomic("", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace veldari::util
