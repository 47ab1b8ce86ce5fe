// How the results writers behave when the file system says no.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <utility>

#include "exports/csv.hpp"
#include "exports/json.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"

namespace veldari::exports {
namespace {

using testing::entries;
using testing::image;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
// One of the two results writers, with a name for the test listing.
struct Writer {
  // Also becomes the last part of the test name, so it must be unique and hold only letters,
  // digits or underscores.
  const char* name;
  // A plain function pointer, so both exporters must keep exactly this signature.
  util::Result<void> (*write)(std::vector<structures::VeldariImageDetections>,
                              const std::filesystem::path&, const ReviewMarks*);

  util::Result<void> operator()(std::vector<structures::VeldariImageDetections> list,
                                const std::filesystem::path& target) const {
    // The marks pointer is null in every call made here, so these tests cover output without
    // review marks.
    return write(std::move(list), target, nullptr);
  }
  friend std::ostream& operator<<(std::ostream& out, const Writer& w) { return out << w.name; }
};

constexpr uid_t nobody = 65534;

std::vector<structures::VeldariImageDetections> sample() {
  return {image("a.jpg", 10, 10, {testing::detection(0.1f, 0.2f, 0.3f, 0.4f, 0, 0.5f)})};
}

// Runs `body` in a child process as an unprivileged user when we are root (root ignores file
// permissions, so permission cases cannot be set up otherwise), or directly when we are not.
// Returns the body's result, or nullopt when privileges could not be dropped.
std::optional<int> run_unprivileged(const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  // The child has its own copy of memory, so the body can report back only through its exit
  // status, which keeps the low 8 bits of the returned number.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and group id go first: after setuid the process no longer has the right to change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      ::_exit(77);
    }
    ::_exit(body());
  }
  int status = 0;
  // A failed fork, a failed wait or a child killed by a signal all give 1. The bodies below return
  // 0 or 2 to 4, so 1 cannot be mistaken for their answer.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
  // 77 is reserved for failed privilege dropping; a body must not return it.
  if (WEXITSTATUS(status) == 77) return std::nullopt;
  return WEXITSTATUS(status);
}

// Each TEST_P below runs once per writer, with the writer taken from GetParam().
class WriteFailure : public testing::ScratchDir, public ::testing::WithParamInterface<Writer> {
 protected:
  util::Result<void> run(const fs::path& target) { return GetParam()(sample(), target); }
  // The error names the path and carries the system's reason.
  static void expect_error(const util::Result<void>& r, const fs::path& target,
                           const std::string& reason) {
    // ASSERT leaves this helper at once, so error() is not read from a successful result. The
    // calling test carries on after it.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(target.string()), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(reason), std::string::npos) << r.error().message;
  }
};

TEST_P(WriteFailure, DirectoryAsTarget) {
  fs::create_directory(dir_ / "out");
  expect_error(run(dir_ / "out"), dir_ / "out", "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir_ / "out"));
  // The listing also proves that no temporary file stayed beside the directory.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"out"});
}

TEST_P(WriteFailure, PathWithANulByte) {
  // The system would only see "results.out"; the path as given names no file that can exist.
  const fs::path target = (dir_ / "results.out").native() + std::string(1, '\0') + "x";
  expect_error(run(target), target, "Invalid argument");
  // A writer that passed the path on as a C string would have created "results.out" here.
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_P(WriteFailure, MissingParentFolder) {
  const auto target = dir_ / "missing" / "results.out";
  expect_error(run(target), target, "No such file or directory");
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_P(WriteFailure, ParentIsARegularFile) {
  write_file(dir_ / "plain", "x");
  const auto target = dir_ / "plain" / "results.out";
  // The reason differs from the missing folder case: a path component exists but cannot be
  // entered.
  expect_error(run(target), target, "Not a directory");
  EXPECT_EQ(read_file(dir_ / "plain"), "x");
}

TEST_P(WriteFailure, ReadOnlyFileIsKept) {
  // The folder itself is writable, so only the file's own permission can stop the replacement.
  const auto target = dir_ / "results.out";
  write_file(target, "old content");
  fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Renaming over a file needs write permission on the folder, not on the file. With the folder
  // open to all, a plain rename would succeed, so the writer has to respect the file's own mode.
  fs::permissions(dir_, fs::perms::all);
  const Writer writer = GetParam();
  // Each failed check gets its own code, because an EXPECT that fails in the forked child would
  // not reach the parent's test result.
  const auto code = run_unprivileged([&] {
    const auto r = writer(sample(), target);
    if (r.has_value()) return 2;
    if (r.error().message.find(target.string()) == std::string::npos) return 3;
    if (r.error().message.find("Permission denied") == std::string::npos) return 4;
    return 0;
  });
  if (!code) GTEST_SKIP() << "running as root without the right to switch to another user";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"results.out"});
}

TEST_P(WriteFailure, WritableFileInLockedFolderIsWrittenInPlace) {
  const auto target = dir_ / "results.out";
  write_file(target, "old content");
  if (::geteuid() == 0) {
    // The child runs as this user, so it may write the file itself. The folder keeps its owner and
    // gives others only the right to pass through, so no temporary file can be created in it.
    ASSERT_EQ(::chown(target.c_str(), nobody, nobody), 0);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  } else {
    // Without root the test user owns the folder, so its own write permission has to go.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const Writer writer = GetParam();
  const auto code = run_unprivileged([&] { return writer(sample(), target).has_value() ? 0 : 2; });
  if (!code) GTEST_SKIP() << "running as root without the right to switch to another user";
  EXPECT_EQ(*code, 0);
  const std::string content = read_file(target);
  EXPECT_NE(content, "old content");
  // The sample's file name shows that real output arrived, not just that the old text was cut off.
  EXPECT_NE(content.find("a.jpg"), std::string::npos);
}

TEST_P(WriteFailure, FullDeviceIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // The device opens normally and fails on writing, so the error has to come from a write or
  // flush, not from the open.
  expect_error(run("/dev/full"), "/dev/full", "No space left on device");
}

TEST_P(WriteFailure, FailedWriteKeepsPreviousFileAndLeavesNoTemporary) {
  const auto target = dir_ / "results.out";
  std::vector<structures::VeldariImageDetections> list;
  // 2 MiB spread over 100000 records is about 21 bytes each; the output must average more than
  // that for the larger limit to be hit.
  for (int i = 0; i < 100000; ++i) list.push_back(sample()[0]);
  // A file size limit makes the writes fail part way, as a full disk would: once while the
  // file is still written directly, once after the writer thread has taken over.
  for (const rlim_t limit : {rlim_t{64 * 1024}, rlim_t{2 * 1024 * 1024}}) {
    write_file(target, "old content");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    rlimit limited = saved;
    limited.rlim_cur = limit;
    // By default SIGXFSZ ends the process; ignored, the write returns EFBIG, which reads "File too
    // large".
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto r = GetParam()(list, target);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    // Checked only after limit and handler are restored, since the limit would also apply to test
    // output sent to a file.
    expect_error(r, target, "File too large");
    EXPECT_EQ(read_file(target), "old content") << "limit " << limit;
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"results.out"}) << "limit " << limit;
  }
}

TEST_P(WriteFailure, ExistingFileIsReplacedNotAppended) {
  const auto target = dir_ / "results.out";
  // Far longer than the new output, so any tail of the old file would show up as '#'.
  write_file(target, std::string(100000, '#'));
  // Mode 0640 differs from the 0644 a new file gets under umask 022, so it must be carried over
  // from the old file.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(run(target).has_value());
  const std::string content = read_file(target);
  EXPECT_EQ(content.find('#'), std::string::npos);
  EXPECT_LT(content.size(), 1000u);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"results.out"});
}

TEST_P(WriteFailure, LinkTargetIsReplacedThroughTheLink) {
  const auto real = dir_ / "real.out";
  write_file(real, "old content");
  // The relative link target resolves against the link's folder, not the working directory.
  fs::create_symlink("real.out", dir_ / "link.out");
  ASSERT_TRUE(run(dir_ / "link.out").has_value());
  // A rename onto the link's own path would have turned it into a regular file and left real.out
  // unchanged.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.out"));
  EXPECT_NE(read_file(real), "old content");
  EXPECT_EQ(read_file(real), read_file(dir_ / "link.out"));
}

INSTANTIATE_TEST_SUITE_P(Writers, WriteFailure,
                         ::testing::Values(Writer{"csv", &export_csv},
                                           Writer{"json", &export_json}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace veldari::exports
