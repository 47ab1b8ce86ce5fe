/*
 * Checks that a checkpoint has one holder at a time, first within one process and then between
 * two. A refused take() must name the holding process. The lock ends with its object or its
 * process, while the lock file is removed only by a holder that ends normally.
 */
#include "longrun/checkpoint_lock.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lr = veldari::longrun;

namespace {

using veldari::test::read_proc_file;
using veldari::test::TempDir;

// The sentence of a refusal names the holder.
std::string named(pid_t pid) {
  // The kernel ends comm with a newline, which the message does not contain.
  std::string comm = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return "is in use by another run (process " + std::to_string(pid) + ", " + comm + "): ";
}

TEST(CheckpointLock, OneHolderAtATimeNamedToTheNext) {
  TempDir dir;
  const auto checkpoint = dir / "run.checkpoint";
  {
    auto first = lr::CheckpointLock::take(checkpoint);
    ASSERT_TRUE(first) << first.error().message;
    // Refused even inside the same process, so the message names this test's own pid.
    const auto second = lr::CheckpointLock::take(checkpoint);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "The checkpoint " + checkpoint.string() + " " +
                                          named(::getpid()) +
                                          "two runs cannot share a checkpoint; let that one "
                                          "end, or give this run a checkpoint of its own");
    // Moved, it is still held.
    lr::CheckpointLock moved = std::move(*first);
    EXPECT_FALSE(lr::CheckpointLock::take(checkpoint));
  }
  // Released with its holder, which leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(lr::CheckpointLock::file_of(checkpoint)));
  // Taking it again shows that the lock itself was released, not only its file removed.
  auto again = lr::CheckpointLock::take(checkpoint);
  ASSERT_TRUE(again) << again.error().message;
}

TEST(CheckpointLock, HeldByAnotherProcessUntilItIsKilled) {
  TempDir dir;
  const auto checkpoint = dir / "run.checkpoint";
  // The pipe tells the parent when the child has tried the lock; without it the parent could take
  // the lock first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit or SIGKILL, so its copy of dir is not destroyed and the folder
  // stays for the parent.
  if (child == 0) {
    auto lock = lr::CheckpointLock::take(checkpoint);
    const char told = lock ? 'y' : 'n';
    if (::write(ready[1], &told, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char told = 0;
  // Waits for the child's byte. With the parent's write end closed, a child that dies early gives
  // end of file here instead of a hang.
  ASSERT_EQ(::read(ready[0], &told, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(told, 'y');
  const auto refused = lr::CheckpointLock::take(checkpoint);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(named(child)), std::string::npos)
      << refused.error().message;

  // A killed run leaves the file behind but not the lock; the next holder removes the file.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Once the child is reaped its descriptors are closed, so the next take() does not race with its
  // exit.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_TRUE(std::filesystem::exists(lr::CheckpointLock::file_of(checkpoint)));
  {
    auto taken = lr::CheckpointLock::take(checkpoint);
    EXPECT_TRUE(taken) << taken.error().message;
  }
  // The inner scope has ended, so the new holder has already released the lock and removed the
  // leftover file.
  EXPECT_FALSE(std::filesystem::exists(lr::CheckpointLock::file_of(checkpoint)));
}

}  // namespace
