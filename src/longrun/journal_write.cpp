/*
 * Writes a checkpoint's journal in three ways: replaced whole, extended at its end, or cut back to
 * a shorter length. ResumableRun cuts before it appends when an earlier append failed or left a
 * torn line, so that new lines follow intact ones. Failures come back as values, and an exception
 * thrown while the text is built is turned into one.
 */
#include "longrun/journal_write.hpp"

#include <exception>
#include <system_error>

#include "longrun/journal_compaction.hpp"
#include "util/atomic_file.hpp"
#include "util/sealed_line.hpp"

namespace veldari::longrun {

util::Error cannot_write_checkpoint(const std::filesystem::path& file, std::string_view reason) {
  return util::Error("Cannot write checkpoint " + file.string() + ": " + std::string(reason));
}

util::Result<std::uint64_t> save_checkpoint(const Checkpoint& checkpoint,
                                            const std::filesystem::path& file) {
  std::string text;
  // Writing, not reading: nlohmann's writer and string growth report failure only by throwing.
  try {
    text = checkpoint_text(checkpoint);
  } catch (const std::exception& e) {
    return std::unexpected(cannot_write_checkpoint(file, e.what()));
  }
  if (auto written = util::write_file_atomic(file, text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return text.size();
}

util::Result<void> append_to_checkpoint(const std::filesystem::path& file, std::string_view lines) {
  if (auto appended = util::append_synced(file, lines); !appended) {
    return std::unexpected(cannot_write_checkpoint(file, appended.error().message));
  }
  return {};
}

util::Result<void> cut_checkpoint(const std::filesystem::path& file, std::uint64_t bytes) {
  std::error_code ec;
  // `bytes` must not exceed the file's size: resize_file would then lengthen the file, filling the
  // new end with zero bytes.
  std::filesystem::resize_file(file, bytes, ec);
  if (ec) return std::unexpected(cannot_write_checkpoint(file, ec.message()));
  return {};
}

}  // namespace veldari::longrun
