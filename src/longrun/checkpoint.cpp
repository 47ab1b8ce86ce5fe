/*
 * Compares the size and modification time a file has now with those in its record; an unreadable
 * stamp counts as changed.
 */
#include "longrun/checkpoint.hpp"

#include "util/file_stamp.hpp"

namespace veldari::longrun {

bool same_image(const structures::VeldariImageDetections& record, const std::string& path) {
  if (!record.stamp) return true;
  const auto now = util::file_stamp(path);
  return now && now->size == record.stamp->size && now->mtime_ns == record.stamp->mtime_ns;
}

}  // namespace veldari::longrun
