#include "longrun/merge.hpp"

#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "exports/export_list.hpp"
#include "longrun/shard.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::longrun {
namespace {

struct Part {
  std::string name;  // the path as given
  Checkpoint checkpoint;
  std::unordered_map<std::string, std::size_t> index;  // relative path -> record
  std::vector<bool> taken;
  std::size_t listed = 0;   // images of its shard in the folder now
  std::size_t lacking = 0;  // of those, the ones it holds no record of
};

std::string of_shards(const Shard& s) {
  return "shard " + std::to_string(s.index) + " of " + std::to_string(s.count);
}

std::string with(const IdentityDifference& d, bool first) {
  const std::string& value = first ? d.first : d.second;
  if (d.field == "subfolders") return value;  // "with subfolders" / "without subfolders"
  return "with " + d.field + " " + value;
}

// Names images up to a limit per kind of problem, then says how many more there were.
class ImageProblems {
 public:
  ImageProblems(std::vector<std::string>& out, std::size_t limit) : out_(out), limit_(limit) {}
  void add(int kind, const std::string& sentence) {
    if (count_[kind]++ < limit_) out_.push_back(sentence);
  }
  void close(int kind, const std::string& more) {
    if (count_[kind] > limit_) {
      out_.push_back("And " + std::to_string(count_[kind] - limit_) + " more " + more);
    }
  }

 private:
  std::vector<std::string>& out_;
  std::size_t limit_;
  std::map<int, std::size_t> count_;
};

}  // namespace

std::expected<MergedRun, std::vector<std::string>> merge_parts(
    const std::string& folder, const std::vector<std::filesystem::path>& part_files,
    const FolderLister& list, std::size_t max_images_named) {
  std::vector<std::string> problems;
  auto folder_id = identity_folder(folder);
  if (!folder_id) return std::unexpected(std::vector{folder_id.error().message});

  std::vector<Part> parts;
  for (const auto& file : part_files) {
    const std::string name = util::path_text(file);
    auto loaded = load_checkpoint(file);
    if (!loaded) {
      problems.push_back(loaded.error().message);
    } else if (!*loaded) {
      problems.push_back("Part " + name + " does not exist");
    } else if (!(*loaded)->shard) {
      problems.push_back(name + " is the checkpoint of a whole run, not the part of a shard");
    } else {
      parts.push_back({name, std::move(**loaded), {}, {}, 0, 0});
    }
  }
  if (parts.empty()) {
    if (problems.empty()) problems.push_back("No part was given");
    return std::unexpected(std::move(problems));
  }

  // One run: the folder given here, and every part like the first.
  const Part& first = parts.front();
  const std::uint64_t n = first.checkpoint.shard->count;
  for (const auto& part : parts) {
    const auto& id = part.checkpoint.identity;
    if (id.folder != *folder_id) {
      problems.push_back("Part " + part.name + " was made for the folder " + id.folder +
                         ", not for " + *folder_id);
    }
    RunIdentity same_folder = id;
    same_folder.folder = first.checkpoint.identity.folder;
    for (const auto& d : identity_differences(first.checkpoint.identity, same_folder)) {
      problems.push_back("Part " + part.name + " was made " + with(d, false) + ", part " +
                         first.name + " " + with(d, true));
    }
    if (part.checkpoint.shard->count != n) {
      problems.push_back("Part " + part.name + " is " + of_shards(*part.checkpoint.shard) +
                         ", but part " + first.name + " is one of " + std::to_string(n));
    }
  }
  // Every shard exactly once.
  std::vector<std::vector<std::size_t>> holders(n);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& s = *parts[i].checkpoint.shard;
    if (s.count == n) holders[s.index].push_back(i);
  }
  for (std::uint64_t k = 0; k < n; ++k) {
    const Shard s{k, n};
    if (holders[k].empty()) {
      problems.push_back("Shard " + shard_text(s) + " is missing: no part given holds it");
    } else if (holders[k].size() > 1) {
      std::string names;
      for (std::size_t j = 0; j < holders[k].size(); ++j) {
        names += (j == 0                       ? ""
                  : j + 1 == holders[k].size() ? " and "
                                               : ", ") +
                 parts[holders[k][j]].name;
      }
      problems.push_back("Shard " + shard_text(s) + " is given more than once: " + names);
    }
  }
  // Images are only compared once the parts are known to be one run's.
  if (!problems.empty()) return std::unexpected(std::move(problems));

  auto listing = list(first.checkpoint.identity.recursive);
  if (!listing) return std::unexpected(std::vector{listing.error().message});

  std::vector<Part*> by_shard(n);
  for (auto& part : parts) {
    by_shard[part.checkpoint.shard->index] = &part;
    part.index.reserve(part.checkpoint.records.size());
    for (std::size_t i = 0; i < part.checkpoint.records.size(); ++i) {
      part.index.emplace(part.checkpoint.records[i].file, i);
    }
    part.taken.assign(part.checkpoint.records.size(), false);
  }

  enum Kind { UNHELD, GONE, MISPLACED };
  ImageProblems images(problems, max_images_named);
  MergedRun merged;
  merged.identity = first.checkpoint.identity;
  merged.records.reserve(listing->size());
  for (const auto& path : *listing) {
    const std::string key = util::checkpoint_key(path, folder);
    Part& part = *by_shard[shard_of(key, n)];
    ++part.listed;
    const auto it = part.index.find(key);
    if (it == part.index.end()) {
      ++part.lacking;
      if (part.checkpoint.complete) {
        images.add(UNHELD, "Image " + util::to_valid_utf8(key) +
                               " is in the folder but in no part (it belongs to " +
                               of_shards(*part.checkpoint.shard) + ", whose part " + part.name +
                               " was finished before it was added)");
      }
      continue;
    }
    part.taken[it->second] = true;
    if (problems.empty()) {
      auto record = std::move(part.checkpoint.records[it->second]);
      record.file = path;
      merged.records.push_back(std::move(record));
    }
  }
  images.close(UNHELD, "images are in the folder but in no part");
  for (const auto& part : parts) {
    const auto& shard = *part.checkpoint.shard;
    if (!part.checkpoint.complete) {
      problems.push_back("Part " + part.name + " (" + of_shards(shard) + ") is incomplete: " +
                         (part.lacking > 0
                              ? "it still lacks " + std::to_string(part.lacking) + " of its " +
                                    std::to_string(part.listed) + " images"
                              : std::string("its run did not finish")));
    }
    for (std::size_t i = 0; i < part.taken.size(); ++i) {
      if (part.taken[i]) continue;
      const std::string& key = part.checkpoint.records[i].file;
      const auto belongs = shard_of(key, n);
      if (belongs != shard.index) {
        images.add(MISPLACED, "Image " + util::to_valid_utf8(key) + " of part " + part.name +
                                  " belongs to " + of_shards({belongs, n}) + ", not to " +
                                  of_shards(shard));
      } else {
        images.add(GONE, "Image " + util::to_valid_utf8(key) + " of part " + part.name +
                             " is no longer in the folder");
      }
    }
  }
  images.close(GONE, "images of the parts are no longer in the folder");
  images.close(MISPLACED, "images are in the part of another shard");
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return merged;
}

}  // namespace veldari::longrun
