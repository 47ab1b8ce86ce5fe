#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace veldari::longrun {

// Replaces `target` with `content` so that a reader (or a later run after a crash or power
// loss) sees either the old file or the whole new one, never a part: the bytes go to a
// temporary file in the same folder, are flushed to disk, and the temporary file is renamed
// over the target. On failure the temporary file is removed and the old file is left as it was.
util::Result<void> write_file_atomically(const std::filesystem::path& target,
                                         std::string_view content);

}  // namespace veldari::longrun
