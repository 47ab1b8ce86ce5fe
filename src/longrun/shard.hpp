#pragma once
// Shards of a run: a folder's images split into N parts that separate processes (the tasks of
// a Slurm array job) run on their own and a merge puts together again.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace veldari::longrun {

struct Shard {
  std::uint64_t index = 0;  // K, from 0
  std::uint64_t count = 1;  // N
  friend bool operator==(const Shard&, const Shard&) = default;
};

// "K/N".
std::string shard_text(const Shard& shard);

// Reads "K/N" with 0 <= K < N (decimal digits only).
std::optional<Shard> parse_shard(std::string_view text);

// The shard of an image: FNV-1a 64 of its path relative to the run's folder ("/"-separated,
// as bytes), modulo N. Every node agrees, whatever order its listing comes in.
std::uint64_t shard_of(std::string_view relative_path, std::uint64_t count);

// K and N of the task of a Slurm array job (SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT).
// Fails with a sentence naming what is missing or does not fit, including an array that is
// not 0-(N-1), whose task ids are not shard numbers. `getenv` is replaceable for tests.
util::Result<Shard> shard_from_slurm(
    const std::function<const char*(const char*)>& getenv = nullptr);

}  // namespace veldari::longrun
