#pragma once
// One run at a time per checkpoint: two runs appending to one journal mix their records (each
// passes the identity check before the other has written), and a later resume trusts the mix.
// A run holds an advisory lock (flock) on a file beside the checkpoint, FILE.lock, for as long
// as it uses the checkpoint; the file names the holder (its process id and machine), so that a
// second run is refused with a sentence naming it. The lock goes with the holder, also when it
// is killed; the holder removes the file as it lets go (one left by a killed run is taken over
// by the next).

#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace veldari::longrun {

class CheckpointLock {
 public:
  CheckpointLock() = default;  // holds nothing
  // Takes the lock of `checkpoint`, or says why not: "The checkpoint /d/run.checkpoint is in use
  // by another run (process 4242, veldari-detect): ...".
  static util::Result<CheckpointLock> take(const std::filesystem::path& checkpoint);

  CheckpointLock(CheckpointLock&& other) noexcept;
  CheckpointLock& operator=(CheckpointLock&& other) noexcept;
  ~CheckpointLock();

  // The lock file of `checkpoint`.
  static std::filesystem::path file_of(const std::filesystem::path& checkpoint);

 private:
  void release();
  int fd_ = -1;
  std::filesystem::path file_;
};

}  // namespace veldari::longrun
