/*
 * Converts shards to and from their K/N text, assigns a path to a shard by its hash, and takes a
 * task's shard from the Slurm environment. The text and the environment go through one strict
 * number parser, and both hand out only an index below the count, so a path's shard_of value
 * matches exactly one index of that count. Processes that share a folder must use the same count,
 * or their parts overlap or leave images out.
 */
#include "longrun/shard.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "util/fnv1a.hpp"

namespace veldari::longrun {
namespace {

// For an unsigned type from_chars takes no sign or leading space and reports overflow, and the end
// check refuses trailing text: "007" gives 7, while "+7", "7 " and "" give nothing.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string shard_text(const Shard& shard) {
  return std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

std::optional<Shard> parse_shard(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // A second slash stays in the text of N and fails there: "1/4/2" leaves "4/2". "3/4" passes,
  // "4/4" does not.
  const auto k = whole_number(text.substr(0, slash));
  const auto n = whole_number(text.substr(slash + 1));
  if (!k || !n || *n == 0 || *k >= *n) return std::nullopt;
  return Shard{*k, *n};
}

std::uint64_t shard_of(std::string_view relative_path, std::uint64_t count) {
  // A count of 0 is taken as 1, since a modulo by zero is undefined; every path then falls in
  // shard 0.
  return util::fnv1a_64(relative_path) % (count == 0 ? 1 : count);
}

util::Result<Shard> shard_from_slurm(const std::function<const char*(const char*)>& getenv) {
  const auto get = [&getenv](const char* name) -> const char* {
    return getenv ? getenv(name) : std::getenv(name);
  };
  const auto number = [&get](const char* name) -> util::Result<std::optional<std::uint64_t>> {
    const char* text = get(name);
    // An unset variable is a success holding nothing, so the caller decides whether it is
    // required; one that is set but malformed, even to an empty text, is an error.
    if (!text) return std::optional<std::uint64_t>{};
    auto value = whole_number(text);
    if (!value) {
      return util::fail(std::string(name) + " is '" + text + "', not a whole number");
    }
    return value;
  };
  auto id = number("SLURM_ARRAY_TASK_ID");
  if (!id) return std::unexpected(id.error());
  auto count = number("SLURM_ARRAY_TASK_COUNT");
  if (!count) return std::unexpected(count.error());
  if (!*id || !*count) {
    return util::fail(std::string(!*id ? "SLURM_ARRAY_TASK_ID" : "SLURM_ARRAY_TASK_COUNT") +
                      " is not set: --shard slurm works in a task of a Slurm array job "
                      "(sbatch --array=0-(N-1)); elsewhere give --shard K/N");
  }
  // The bounds are checked only when set. The maximum catches --array=0,2: task 0 is below the
  // count of 2 and the minimum is 0, but 2 + 1 is not 2.
  auto min = number("SLURM_ARRAY_TASK_MIN");
  if (!min) return std::unexpected(min.error());
  auto max = number("SLURM_ARRAY_TASK_MAX");
  if (!max) return std::unexpected(max.error());
  // Only an array 0-(N-1) has task ids that are shard numbers: a resubmitted part of one
  // (--array=1,3) counts 2 tasks and would split the folder differently.
  const bool whole =
      **count > 0 && **id < **count && (!*min || **min == 0) && (!*max || **max + 1 == **count);
  if (!whole) {
    return util::fail("the array job's tasks are not 0-" +
                      (**count > 0 ? std::to_string(**count - 1) : std::string("N-1")) + " (task " +
                      std::to_string(**id) + " of " + std::to_string(**count) +
                      (*min && *max ? ", ids " + std::to_string(**min) + "-" + std::to_string(**max)
                                    : std::string()) +
                      "), so its task ids are not shard numbers; give --shard K/N");
  }
  return Shard{**id, **count};
}

}  // namespace veldari::longrun
