#pragma once

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace veldari::util {

// Writes a file so that readers see either the old content or the complete new content.
//
// The bytes go to a temporary file next to the target; `commit` flushes, syncs and renames it
// over the target. Until then the previous file is untouched, and a writer destroyed without a
// successful commit removes its temporary file. Writes are buffered; the first failure sticks,
// later writes are ignored and `commit` reports it. Every error message names the target path
// and the operating system's reason.
//
// Temporary files of this pattern that a writer of the same target left behind when it was
// killed (their process no longer runs) are removed when the target is written next.
//
// Targets that are not regular files (a terminal, a pipe, /dev/null) are written in place, and
// so is an existing writable file in a folder that does not let us create the temporary file.
//
// Once a file has grown past `background_threshold`, full buffers are handed to a writer thread
// of its own, so that making the text and copying it into the kernel overlap. A fixed number
// of buffers circulate between the two; memory stays flat whatever the file size.
class AtomicFile {
 public:
  static constexpr std::size_t default_buffer_size = 8 * 1024;
  // Smaller buffer sizes are raised to this; it is also the most `reserve` may ask for.
  static constexpr std::size_t min_buffer_size = 1024;
  static constexpr std::size_t background_threshold = 256 * 1024;

  static Result<AtomicFile> create(const std::filesystem::path& target,
                                   std::size_t buffer_size = default_buffer_size);

  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  void write(std::string_view bytes) {
    if (bytes.size() <= capacity_ - used_) {
      std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      write_slow(bytes);
    }
  }
  void put(char c) {
    if (used_ == capacity_) drain();
    buffer_[used_++] = c;
  }

  // Room for at least `n` bytes at the returned pointer (n <= min_buffer_size); finish with
  // `commit_space`. Lets formatters write straight into the buffer.
  char* reserve(std::size_t n) {
    if (capacity_ - used_ < n) drain();
    return buffer_.get() + used_;
  }
  void commit_space(char* end) { used_ = static_cast<std::size_t>(end - buffer_.get()); }
  std::size_t buffer_size() const { return capacity_; }

  // True while no write has failed.
  bool ok() const { return error_.empty(); }

  // Flushes, syncs and puts the file in place. After a failure the target keeps its old
  // content (in-place targets excepted) and the temporary file is gone.
  Result<void> commit();

  const std::filesystem::path& target() const { return target_; }

 private:
  AtomicFile() = default;
  struct Pipeline;

  void write_slow(std::string_view bytes);
  void drain();
  void finish_writes();
  void fail_with(std::string_view what, int err);
  void discard() noexcept;

  std::filesystem::path target_;  // as given, for messages
  std::filesystem::path final_;   // the file that gets replaced (links resolved)
  std::filesystem::path temp_;    // empty when writing in place
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::string error_;
  bool committed_ = false;
  std::size_t written_ = 0;             // bytes handed on so far
  std::unique_ptr<Pipeline> pipeline_;  // the writer thread, once started
};

// A name for a temporary file beside the file `name` that no other writer picks: a dot, the
// name (shortened so the result stays within NAME_MAX), the process id and a counter.
std::string temp_file_name(std::string_view name, unsigned attempt = 0);

// Writes `bytes` as the whole new content of `target`, atomically as above.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace veldari::util
