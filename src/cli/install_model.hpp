#pragma once
// `veldari-detect install-model FILE`: puts the model where both programs find it, once.

#include <filesystem>
#include <ostream>

#include "main/resources.hpp"
#include "util/error.hpp"

namespace veldari::cli {

// The name the command goes by, as the first argument.
inline constexpr const char* INSTALL_MODEL_COMMAND = "install-model";

// Checks that `file` is the MegaDetector v5a network (megadetector::check_model), then copies
// it atomically to the user's model file (Resources::user_model_file), creating its folder.
// Returns where it went; an existing copy is replaced only by a complete new one.
util::Result<std::filesystem::path> install_model(const std::filesystem::path& file,
                                                  const main::Resources& resources);

// The command's life from its own command line (argv[0] is the command's name); returns the
// exit status: 0 installed, 1 refused or failed (the reason on `err`), 2 a usage error.
int install_model_main(int argc, const char* const* argv, const main::Resources& resources,
                       std::ostream& out, std::ostream& err);

}  // namespace veldari::cli
