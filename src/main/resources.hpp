#pragma once
// Where the application's runtime resources live, and where the model file is found.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/host.hpp"
#include "util/error.hpp"

namespace veldari::main {

// The model's resource name, looked up through the host.
inline constexpr const char* MODEL_RESOURCE = "../md_v5a.0.0-1280x1280.onnx";

// The model file of a run: `explicit_file` when given, else MODEL_RESOURCE through the host.
// Fails with the "Model file not found" text when there is no such file. Called once per run;
// everything else in the run uses the path it gives.
util::Result<std::filesystem::path> resolve_model(
    const std::optional<std::filesystem::path>& explicit_file, Host& host);

// The model file's name, in every place it is looked for.
inline constexpr const char* MODEL_FILE_NAME = "md_v5a.0.0-1280x1280.onnx";
// The folder of the application's data below the user's data folder and the installed share/.
inline constexpr const char* DATA_FOLDER_NAME = "veldari-detector";

// The resource folder of an executable at `executable`: <dir>/../resources in a build tree
// (executables in build/bin), else <dir>/../share/veldari-detector/resources (installed under
// PREFIX/bin). The build-tree folder wins when it exists.
std::filesystem::path resource_folder_for(const std::filesystem::path& executable);

// Maps a resource name onto a path inside `folder`. Leading ".." components name the resource
// folder itself (the model's name "../md_v5a.0.0-1280x1280.onnx" is the file in `folder`); a
// name that would still lead out of the folder is refused. The file need not exist.
std::optional<std::filesystem::path> resolve_resource_in(const std::filesystem::path& folder,
                                                         std::string_view name);

// The environment variables the model lookup reads (unset and empty are alike).
struct LookupEnvironment {
  std::optional<std::string> veldari_model;  // VELDARI_MODEL
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
  std::optional<std::string> home;           // HOME
  static LookupEnvironment current();
};

// One place the model is looked for: what it is (for messages) and the file.
struct ModelPlace {
  std::string origin;
  std::filesystem::path file;
};

// The resources of one program: the model lookup and the resource folder beside it.
//
// The model is looked for, first found wins: $VELDARI_MODEL (used even when missing: it is the
// user's explicit choice); $XDG_DATA_HOME/veldari-detector/md_v5a.0.0-1280x1280.onnx (default
// ~/.local/share); the installed resource folder (PREFIX/share/veldari-detector/resources);
// the build tree's resources. `--model FILE` comes before all of them and is the caller's.
class Resources {
 public:
  Resources(LookupEnvironment env, std::optional<std::filesystem::path> executable);
  static Resources for_this_process();

  // The places in lookup order.
  std::vector<ModelPlace> model_places() const;
  // The model file to use; none when no place has it.
  std::optional<std::filesystem::path> find_model() const;
  // The user's copy, where `veldari-detect install-model` puts it; none without HOME and
  // XDG_DATA_HOME. The XDG rule: a relative XDG_DATA_HOME is ignored.
  std::optional<std::filesystem::path> user_model_file() const;
  // Host::resolve_resource: the model's resource name goes through the lookup, any other name
  // into the resource folder.
  std::optional<std::filesystem::path> resolve(std::string_view name) const;

 private:
  LookupEnvironment env_;
  std::optional<std::filesystem::path> executable_;
};

// The lookup order as the programs' help texts give it.
std::string model_lookup_text();

// What to tell a user who has no model yet: where it goes, under which name, and the command
// that puts it there.
std::string missing_model_text(const Resources& resources);

}  // namespace veldari::main
