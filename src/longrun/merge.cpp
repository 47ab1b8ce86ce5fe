/*
 * Merges the part checkpoints of a sharded run into one list of records, or gives the sentences
 * that say why it cannot. The checks run in stages: the parts are loaded, compared with each other
 * and matched to the shards, and only when that leaves no problem is the folder listed and each
 * image looked up in the part of its shard. The stages share one problem list, and each relies on
 * what the earlier ones established. Records are moved out of the parts, not copied, and a result
 * is given only if the list is still empty at the end.
 */
#include "longrun/merge.hpp"

#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "exports/export_list.hpp"
#include "longrun/journal_read.hpp"
#include "longrun/shard.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::longrun {
namespace {

// One loaded part with the merge's bookkeeping. load_parts sets the name and checkpoint,
// index_parts fills the index and sizes `taken`, and take_listed marks `taken` and counts `listed`
// and `lacking` for check_left_over to read.
struct Part {
  std::string name;  // the path as given
  Checkpoint checkpoint;
  std::unordered_map<std::string, std::size_t> index;  // relative path -> record
  // Parallel to the checkpoint's records: true once a listed image has claimed the record. What is
  // still false after the listing is left over.
  std::vector<bool> taken;
  std::size_t listed = 0;   // images of its shard in the folder now
  std::size_t lacking = 0;  // of those, the ones it holds no record of
};

std::string of_shards(const Shard& s) {
  return "shard " + std::to_string(s.index) + " of " + std::to_string(s.count);
}

// Words one side of a difference so that it fits after "was made", for example "with threshold
// 0.25". The subfolders value already carries its own "with" or "without".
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
    // The count goes on past the limit because close() needs the total: with a limit of 10 and 13
    // problems of one kind, 10 sentences are kept and close() adds "And 3 more".
    if (count_[kind]++ < limit_) out_.push_back(sentence);
  }
  // To be called once per kind, after the last add() of that kind, or the remainder would be too
  // small.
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

enum ImageProblem { UNHELD, GONE, MISPLACED, CHANGED };

// The parts that can be read and are parts of a shard; a sentence for each that is not.
std::vector<Part> load_parts(const std::vector<std::filesystem::path>& part_files,
                             std::vector<std::string>& problems) {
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
      // The index, `taken` and the two counters start empty, since they are needed only if the
      // parts pass the checks between them.
      parts.push_back({name, std::move(**loaded), {}, {}, 0, 0});
    }
  }
  return parts;
}

// One run: the folder given here, and every part like the first.
void check_one_run(const std::vector<Part>& parts, const std::string& folder_id,
                   std::vector<std::string>& problems) {
  const Part& first = parts.front();
  const std::uint64_t n = first.checkpoint.shard->count;
  for (const auto& part : parts) {
    const auto& id = part.checkpoint.identity;
    if (id.folder != folder_id) {
      problems.push_back("Part " + part.name + " was made for the folder " + id.folder +
                         ", not for " + folder_id);
    }
    // The folder was compared with the given one just above. Giving the copy the first part's
    // folder keeps identity_differences from reporting it a second time.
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
}

// Every shard of `n` held by exactly one part.
void check_every_shard_once(const std::vector<Part>& parts, std::uint64_t n,
                            std::vector<std::string>& problems) {
  std::vector<std::vector<std::size_t>> holders(n);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& s = *parts[i].checkpoint.shard;
    // A part with another count has already been reported by check_one_run, and its index may lie
    // outside `holders`, so it is left out here.
    if (s.count == n) holders[s.index].push_back(i);
  }
  for (std::uint64_t k = 0; k < n; ++k) {
    const Shard s{k, n};
    if (holders[k].empty()) {
      problems.push_back("Shard " + shard_text(s) + " is missing: no part given holds it");
    } else if (holders[k].size() > 1) {
      std::string names;
      for (std::size_t j = 0; j < holders[k].size(); ++j) {
        // Joins the names as a sentence would: two give "a and b", three give "a, b and c".
        names += (j == 0                       ? ""
                  : j + 1 == holders[k].size() ? " and "
                                               : ", ") +
                 parts[holders[k][j]].name;
      }
      problems.push_back("Shard " + shard_text(s) + " is given more than once: " + names);
    }
  }
}

// The parts by their shard's index, each with its records indexed by relative path.
std::vector<Part*> index_parts(std::vector<Part>& parts, std::uint64_t n) {
  std::vector<Part*> by_shard(n);
  for (auto& part : parts) {
    // The pointers refer to elements of `parts`, which must not grow or be reordered while they
    // are in use. Each slot is filled because check_every_shard_once found exactly one part for
    // every index below `n`.
    by_shard[part.checkpoint.shard->index] = &part;
    part.index.reserve(part.checkpoint.records.size());
    for (std::size_t i = 0; i < part.checkpoint.records.size(); ++i) {
      part.index.emplace(part.checkpoint.records[i].file, i);
    }
    part.taken.assign(part.checkpoint.records.size(), false);
  }
  return by_shard;
}

// Takes each listed image's record from the part of its shard, in listing order, while no
// problem has been found; an image no finished part holds is one.
void take_listed(const std::vector<std::string>& listing, const std::string& folder,
                 const std::vector<Part*>& by_shard, ImageProblems& images,
                 const std::vector<std::string>& problems, MergedRun& merged) {
  const std::uint64_t n = by_shard.size();
  merged.records.reserve(listing.size());
  for (const auto& path : listing) {
    const std::string key = util::checkpoint_key(path, folder);
    // The shard is computed from the path relative to the folder, the same key ResumableRun's
    // include_image hook uses. Any other form of the path would lead to the wrong part.
    Part& part = *by_shard[shard_of(key, n)];
    ++part.listed;
    const auto it = part.index.find(key);
    if (it == part.index.end()) {
      ++part.lacking;
      // An image missing from an unfinished part is only counted here: check_left_over reports
      // such a part in one sentence, not one per image.
      if (part.checkpoint.complete) {
        images.add(UNHELD, "Image " + util::to_valid_utf8(key) +
                               " is in the folder but in no part (it belongs to " +
                               of_shards(*part.checkpoint.shard) + ", whose part " + part.name +
                               " was finished before it was added)");
      }
      continue;
    }
    // Marked before the comparison, so that a changed image is not reported again as no longer in
    // the folder.
    part.taken[it->second] = true;
    if (!same_image(part.checkpoint.records[it->second], path)) {
      images.add(CHANGED, "Image " + util::to_valid_utf8(key) + " has changed since part " +
                              part.name + " was made (another size or modification time); run " +
                              of_shards(*part.checkpoint.shard) + " again");
      continue;
    }
    // After the first problem the merge can no longer succeed, so no more records are moved, but
    // the loop goes on to find the remaining problems.
    if (problems.empty()) {
      auto record = std::move(part.checkpoint.records[it->second]);
      // The part keeps the path relative to the folder; the merged record gets the full path of
      // the listing.
      record.file = path;
      merged.records.push_back(std::move(record));
    }
  }
  images.close(UNHELD, "images are in the folder but in no part");
  images.close(CHANGED, "images have changed since their part was made");
}

// What the listing left over: parts whose run did not finish, and records of images that are
// no longer listed or that belong to another shard.
void check_left_over(const std::vector<Part>& parts, std::uint64_t n, ImageProblems& images,
                     std::vector<std::string>& problems) {
  for (const auto& part : parts) {
    const auto& shard = *part.checkpoint.shard;
    if (!part.checkpoint.complete) {
      // With 100 listed images of which 40 have no record, this says "it still lacks 40 of its 100
      // images". A part that holds a record of each listed image but has no completion mark gets
      // the other wording.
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
      // take_listed looks for an image only in the part of its own shard, so a record kept
      // elsewhere is never taken, even if its image is still listed. Testing the shard first keeps
      // such a record from being called gone.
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
}

}  // namespace

std::expected<MergedRun, std::vector<std::string>> merge_parts(
    const std::string& folder, const std::vector<std::filesystem::path>& part_files,
    const FolderLister& list, std::size_t max_images_named) {
  std::vector<std::string> problems;
  auto folder_id = identity_folder(folder);
  if (!folder_id) return std::unexpected(std::vector{folder_id.error().message});

  std::vector<Part> parts = load_parts(part_files, problems);
  if (parts.empty()) {
    // Reached only when the list of part files was empty, as a file that gave no part has left its
    // own sentence.
    if (problems.empty()) problems.push_back("No part was given");
    return std::unexpected(std::move(problems));
  }
  // The first part stands for the run: the others are compared with it, and its recursion setting
  // decides how the folder is listed.
  const RunIdentity& identity = parts.front().checkpoint.identity;
  const std::uint64_t n = parts.front().checkpoint.shard->count;
  check_one_run(parts, *folder_id, problems);
  check_every_shard_once(parts, n, problems);
  // Images are only compared once the parts are known to be one run's.
  if (!problems.empty()) return std::unexpected(std::move(problems));

  // A failed listing returns its own error alone; no problems can be pending at this point.
  auto listing = list(identity.recursive);
  if (!listing) return std::unexpected(std::vector{listing.error().message});
  MergedRun merged;
  merged.identity = identity;
  // Adds to `problems` itself, which is how take_listed notices that an image problem has been
  // found.
  ImageProblems images(problems, max_images_named);
  // Must come before check_left_over, which depends on the `taken` marks and counters set here.
  take_listed(*listing, folder, index_parts(parts, n), images, problems, merged);
  check_left_over(parts, n, images, problems);
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return merged;
}

}  // namespace veldari::longrun
