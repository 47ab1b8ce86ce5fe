#pragma once
// Where the application's runtime resources (the model file, icons) live.

#include <filesystem>
#include <optional>
#include <string_view>

#include "main/host.hpp"
#include "util/error.hpp"

namespace veldari::app {

// The model's resource name, looked up through the host.
inline constexpr const char* MODEL_RESOURCE = "../md_v5a.0.0-1280x1280.onnx";

// The model file of a run: `explicit_file` when given, else MODEL_RESOURCE through the host.
// Fails with the "Model file not found" text when there is no such file. Called once per run;
// everything else in the run uses the path it gives.
util::Result<std::filesystem::path> resolve_model(
    const std::optional<std::filesystem::path>& explicit_file, Host& host);

// The running program's own file (from /proc/self/exe), if the system tells.
std::optional<std::filesystem::path> current_executable();

// The resource folder of an executable at `executable`: <dir>/../resources in a build tree
// (executables in build/bin), else <dir>/../share/veldari-detector/resources (installed under
// PREFIX/bin). The build-tree folder wins when it exists.
std::filesystem::path resource_folder_for(const std::filesystem::path& executable);

// Maps a resource name onto a path inside `folder`. Leading ".." components name the resource
// folder itself (the model's name "../md_v5a.0.0-1280x1280.onnx" is the file in `folder`); a
// name that would still lead out of the folder is refused. The file need not exist.
std::optional<std::filesystem::path> resolve_resource_in(const std::filesystem::path& folder,
                                                         std::string_view name);

}  // namespace veldari::app
