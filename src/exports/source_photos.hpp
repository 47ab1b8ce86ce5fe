#pragma once
// The run's own photos, by identity: no export may replace one, whatever name it is given (a
// results file named after a photo, an export folder inside the processed folder, a link).

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "structures/structures.hpp"
#include "util/beneath.hpp"
#include "util/error.hpp"

namespace veldari::exports {

// The files of the records that exist, by device and inode.
std::set<util::FileId> source_ids(const std::vector<structures::VeldariImageDetections>& results);

// `"P" is one of the processed photos and is not replaced`: the one sentence for an export
// that would replace a source photo, naming the path as given.
std::string source_photo_text(const std::filesystem::path& path);

// Fails with that sentence when `output` is the file of one of the records (through links and
// other spellings); nothing is looked at when `output` does not exist.
util::Result<void> refuse_source_photo(
    const std::vector<structures::VeldariImageDetections>& results,
    const std::filesystem::path& output);

}  // namespace veldari::exports
