/*
 * Checks a model file and copies it into the user data folder. install_model does the work and
 * returns the new path or a reason; install_model_main adds the command line, the messages and the
 * exit status. The copy goes through an atomic file whose commit is the last step, so a refusal or
 * a read error before it leaves an installed model in place.
 */
#include "cli/install_model.hpp"

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/options.hpp"
#include "cli/run.hpp"
#include "megadetector/megadetector.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"

namespace veldari::cli {

namespace fs = std::filesystem;

util::Result<fs::path> install_model(const fs::path& file, const main::Resources& resources) {
  // Comes first, so that a wrong file is refused before any folder is made.
  if (auto checked = megadetector::check_model(util::path_text(file)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto target = resources.user_model_file();
  if (!target) return util::fail("no user data folder: neither HOME nor XDG_DATA_HOME is set");

  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(target->parent_path(), ec);
  if (ec) {
    return util::fail("cannot create the folder " + util::path_text(target->parent_path()) + ": " +
                      ec.message());
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::fail("cannot read " + util::path_text(file));
  auto out = util::AtomicFile::create(*target, 1 << 20);
  if (!out) return std::unexpected(std::move(out.error()));
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read is usually short and sets the stream's fail state, yet gcount still counts its
    // bytes: 2.5 MiB arrives as 1, 1 and 0.5 MiB. Testing the stream before writing would lose
    // that last piece.
    out->write(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Stopped by anything but the end of the file: the copy would be short.
  if (in.bad() || !in.eof()) return util::fail("cannot read " + util::path_text(file));
  if (auto committed = out->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return *target;
}

int install_model_main(int argc, const char* const* argv, const main::Resources& resources,
                       std::ostream& out, std::ostream& err) {
  // The help names the actual destination, or its general form when no data folder is known.
  CLI::App app(
      "Checks that FILE is the MegaDetector v5a model (one input 1x3x1280x1280, rows of 8 "
      "values out) and copies it into the user data folder, where both programs find it: " +
          (resources.user_model_file() ? util::path_text(*resources.user_model_file())
                                       : "$XDG_DATA_HOME/" + std::string(main::DATA_FOLDER_NAME) +
                                             "/" + main::MODEL_FILE_NAME) +
          ".",
      std::string("veldari-detect ") + INSTALL_MODEL_COMMAND);
  fs::path file;
  app.add_option("FILE", file, "the model file (ONNX)")->required();
  if (auto status = parse_command_line(app, argc, argv, out, err)) return *status;

  auto installed = install_model(file, resources);
  if (!installed) {
    report_failure(err, installed.error().message);
    return EXIT_FAILED;
  }
  out << "Installed the model as " << util::path_text(*installed) << "\n";
  return EXIT_OK;
}

}  // namespace veldari::cli
