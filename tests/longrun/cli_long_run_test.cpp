/*
 * Tests how the options for long runs are parsed and refused, and how a run's completion time is
 * chosen. parse() declares the general and the long-run options on a new CLI::App, runs the
 * command line through it and hands back status, values and error text for the option tests to
 * inspect.
 */
#include "cli/long_run.hpp"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exports/md_json.hpp"

namespace veldari::cli {
namespace {

struct Parsed {
  // Empty when the command line was accepted; otherwise the exit status.
  std::optional<int> status;
  Options options;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "veldari-detect");
  // Holds pointers into the strings of args, so args must not change after the program name is put
  // in front.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  Parsed p;
  CLI::App app("", "veldari-detect");
  declare_options(app, p.options);
  declare_long_run_options(app, p.options);
  std::ostringstream out, err;
  p.status = parse_command_line(app, static_cast<int>(argv.size()), argv.data(), out, err);
  p.err = err.str();
  return p;
}

TEST(LongRunOptions, DefaultsAndValues) {
  const auto none = parse({"/data"});
  ASSERT_FALSE(none.status) << none.err;
  EXPECT_FALSE(none.options.md_json || none.options.checkpoint);
  EXPECT_EQ(none.options.checkpoint_every, 500u);
  EXPECT_FALSE(none.options.keep_checkpoint);

  const auto all = parse({"/data", "--md-json", "md.json", "--checkpoint", "run.cp",
                          "--checkpoint-every", "25", "--keep-checkpoint"});
  ASSERT_FALSE(all.status) << all.err;
  EXPECT_EQ(all.options.md_json, std::filesystem::path("md.json"));
  EXPECT_EQ(all.options.checkpoint, std::filesystem::path("run.cp"));
  EXPECT_EQ(all.options.checkpoint_every, 25u);
  EXPECT_TRUE(all.options.keep_checkpoint);
}

TEST(LongRunOptions, UsageErrors) {
  // An interval has to be a whole number of at least 1, and the two options that depend on
  // --checkpoint are refused without it.
  const std::vector<std::vector<std::string>> cases = {
      {"/data", "--checkpoint", "c", "--checkpoint-every", "0"},
      {"/data", "--checkpoint", "c", "--checkpoint-every", "-3"},
      {"/data", "--checkpoint", "c", "--checkpoint-every", "ten"},
      {"/data", "--checkpoint-every", "5"},  // nothing to save
      {"/data", "--keep-checkpoint"},
      {"/data", "--md-json"},
  };
  for (const auto& args : cases) {
    const auto p = parse(args);
    EXPECT_EQ(p.status, EXIT_USAGE) << args.back();
    EXPECT_FALSE(p.err.empty());
  }
}

TEST(LongRunOptions, CompletionTimeFromSourceDateEpoch) {
  ::setenv("SOURCE_DATE_EPOCH", "1766300000", 1);
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(exports::md_time_text(md_completion_time()), "2025-12-21 06:53:20");
  // Not a whole number: the clock's time.
  ::setenv("SOURCE_DATE_EPOCH", "soon", 1);
  const auto now = std::chrono::system_clock::now();
  const auto got = md_completion_time();
  // The absolute difference allows for either clock reading being the earlier one.
  EXPECT_LT(std::chrono::abs(got - now), std::chrono::seconds(60));
  ::unsetenv("SOURCE_DATE_EPOCH");
}

}  // namespace
}  // namespace veldari::cli
