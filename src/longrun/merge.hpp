#pragma once
// Putting the parts of a sharded run together: checks that they belong to one run and hold
// every image of the folder exactly once, then gives the records in the folder's listing
// order, as one uninterrupted run over the folder would have stored them.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "longrun/checkpoint.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::longrun {

struct MergedRun {
  RunIdentity identity;
  // In listing order, `file` the full path as the listing gives it.
  std::vector<structures::VeldariImageDetections> records;
};

// Lists the run's folder (full paths, in a run's own order) with the recursion the parts
// recorded.
using FolderLister = std::function<util::Result<std::vector<std::string>>(bool recursive)>;

// Reads the parts and merges them. `folder` is the folder as given (image paths from `list`
// start with it). Fails with every problem found, one sentence each (a missing or doubled
// shard, a part of another folder, model or threshold, an incomplete part, an image that no
// part holds, a part's image that is no longer listed); images are named at most
// `max_images_named` times per kind of problem.
std::expected<MergedRun, std::vector<std::string>> merge_parts(
    const std::string& folder, const std::vector<std::filesystem::path>& part_files,
    const FolderLister& list, std::size_t max_images_named = 10);

}  // namespace veldari::longrun
