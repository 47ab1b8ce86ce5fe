#pragma once
// CONTRACT (to be implemented in csv.cpp).

#include <filesystem>
#include <vector>

#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::exports {

// Writes the CSV results file; success only once the whole file is written, flushed and in
// place (the previous file is replaced atomically and kept on failure).
util::Result<void> export_csv(std::vector<structures::VeldariImageDetections> list,
                              const std::filesystem::path& output_path);

}  // namespace veldari::exports
