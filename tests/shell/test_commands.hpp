#pragma once

#include <filesystem>

#include "shell/shell.hpp"

namespace veldari::shell::test {

// Runs the shell with the test commands in front of the application's commands (or of a
// stand-in for them where the application library is not built).
int run(ShellOptions options, const std::filesystem::path& resources);

}  // namespace veldari::shell::test
