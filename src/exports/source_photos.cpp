/*
 * Turns paths into file identities and compares those, either gathered into a set or one by one
 * against a single output path.
 */
#include "exports/source_photos.hpp"

#include "util/utf8.hpp"

namespace veldari::exports {

std::set<util::FileId> source_ids(const std::vector<structures::VeldariImageDetections>& results) {
  std::set<util::FileId> ids;
  for (const auto& record : results) {
    if (const auto id = util::file_id(record.file)) ids.insert(*id);
  }
  return ids;
}

std::string source_photo_text(const std::filesystem::path& path) {
  return "\"" + util::to_valid_utf8(path.generic_string()) +
         "\" is one of the processed photos and is not replaced";
}

util::Result<void> refuse_source_photo(
    const std::vector<structures::VeldariImageDetections>& results,
    const std::filesystem::path& output) {
  const auto target = util::file_id(output);
  // Leaving here matters: a record whose file is gone has no identity either, and two empty
  // optionals compare equal, which would refuse a new output.
  if (!target) return {};
  for (const auto& record : results) {
    if (util::file_id(record.file) == target) return util::fail(source_photo_text(output));
  }
  return {};
}

}  // namespace veldari::exports
