/*
 * Checks how work is split into n shards, with shard k written as k/n and k counted from 0. A
 * shard comes from such a text or from the variables of a Slurm array task, and a path belongs to
 * the shard given by its hash modulo n. Inputs sit in tables, so each accepted or refused form is
 * one row.
 */
#include "longrun/shard.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace lr = veldari::longrun;

TEST(Shard, ParsesKOfN) {
  struct Case {
    const char* text;
    std::optional<lr::Shard> want;
  };
  // k must stay below n: 3/4 is the last shard of four, 4/4 is refused, and 0/0 leaves no valid k.
  // The whole text has to match, so a leading space or a trailing x gives nullopt.
  for (const Case& c :
       {Case{"0/1", lr::Shard{0, 1}}, Case{"3/4", lr::Shard{3, 4}},
        Case{"12/1000", lr::Shard{12, 1000}}, Case{"4/4", std::nullopt}, Case{"0/0", std::nullopt},
        Case{"1", std::nullopt}, Case{"-1/4", std::nullopt}, Case{"1/4x", std::nullopt},
        Case{" 1/4", std::nullopt}, Case{"/4", std::nullopt}, Case{"1/", std::nullopt},
        Case{"1/2/3", std::nullopt}}) {
    EXPECT_EQ(lr::parse_shard(c.text), c.want) << c.text;
  }
  EXPECT_EQ(lr::shard_text({3, 4}), "3/4");
}

TEST(Shard, OfAPathIsFnv1aOfItsBytesModuloN) {
  // FNV-1a 64 of "a" is af63dc4c8601ec8c; of the empty text, the offset basis.
  EXPECT_EQ(lr::shard_of("a", 1000), 0xaf63dc4c8601ec8cull % 1000);
  EXPECT_EQ(lr::shard_of("", 7), 0xcbf29ce484222325ull % 7);
  // Every hash modulo 1 is 0, so a single shard takes every path.
  EXPECT_EQ(lr::shard_of("cam1/IMG_0001.JPG", 1), 0u);
}

TEST(Shard, FromTheSlurmArrayTask) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<lr::Shard> want;
    const char* message;
  };
  const Case cases[] = {
      {{{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, lr::Shard{2, 4}, ""},
      {{{"SLURM_ARRAY_TASK_ID", "0"},
        {"SLURM_ARRAY_TASK_COUNT", "4"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_MAX", "3"}},
       lr::Shard{0, 4},
       ""},
      {{}, std::nullopt, "SLURM_ARRAY_TASK_ID is not set"},
      {{{"SLURM_ARRAY_TASK_ID", "1"}}, std::nullopt, "SLURM_ARRAY_TASK_COUNT is not set"},
      {{{"SLURM_ARRAY_TASK_ID", "x"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
       std::nullopt,
       "SLURM_ARRAY_TASK_ID is 'x', not a whole number"},
      // A resubmitted part of an array: two tasks, ids 1 and 3.
      {{{"SLURM_ARRAY_TASK_ID", "3"},
        {"SLURM_ARRAY_TASK_COUNT", "2"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_MAX", "3"}},
       std::nullopt,
       "the array job's tasks are not 0-1 (task 3 of 2, ids 1-3)"},
  };
  for (const Case& c : cases) {
    // The lookup plays the part of getenv: nullptr means unset, and the pointer stays valid
    // because the map in cases outlives the call.
    const auto got = lr::shard_from_slurm([&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.message;
      EXPECT_NE(got.error().message.find(c.message), std::string::npos) << got.error().message;
    }
  }
}
