#pragma once
// The outputs veldari-detect is asked to write, checked before the first image so that a
// night's run is not lost to a typing error in a file name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"
#include "util/error.hpp"

namespace veldari::cli {

struct NamedOutput {
  std::string_view option;  // "--csv"
  std::filesystem::path path;
  bool folder = false;  // --image-dir
};

// Every output the options name, in the order of the options.
std::vector<NamedOutput> requested_outputs(const Options& options);

// Two outputs naming one file (also through another spelling or a link) would overwrite each
// other: "--csv and --json both name "out.csv"; give each output a name of its own".
std::optional<std::string> clashing_outputs(const std::vector<NamedOutput>& outputs);
std::optional<std::string> clashing_outputs(const Options& options);

// What a run reads as its photos: the folder (or the one image) and whether its sub-folders
// are looked in.
struct PhotoSource {
  std::string folder;
  bool recursive = true;
};

// Each output can be written: the folder it goes into exists and takes a new file (one is
// created and removed again), and it is not a folder (a checkpoint that exists is left to its
// reader, which refuses a folder or a pipe), and it is not one of the photos of `photos`.
// Fails with one sentence naming the option and the path.
util::Result<void> check_outputs(const std::vector<NamedOutput>& outputs,
                                 const PhotoSource& photos);
util::Result<void> check_outputs(const Options& options);

}  // namespace veldari::cli
