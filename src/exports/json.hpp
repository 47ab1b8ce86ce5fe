#pragma once
// CONTRACT (to be implemented in json.cpp).

#include <filesystem>
#include <vector>

#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::exports {

util::Result<void> export_json(std::vector<structures::VeldariImageDetections> list,
                               const std::filesystem::path& output_path);

}  // namespace veldari::exports
