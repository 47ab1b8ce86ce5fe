/*
 * Builds the identity that ties a checkpoint to its run, and compares two of them.
 * make_run_identity normalizes the folder and reads the whole model file for its size and digest.
 * identity_differences lists the fields that differ as text, and identity_mismatch joins them into
 * one message. A field added to RunIdentity has to be added to operator==, to the tables in
 * identity_differences and to describe, or a difference in it goes unnoticed.
 */
#include "longrun/run_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/fnv1a.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace veldari::longrun {
namespace {

std::string describe_model(const RunIdentity& id, bool with_digest) {
  std::string text = id.model_name + " (" + std::to_string(id.model_size) + " bytes";
  if (with_digest) text += ", contents " + id.model_digest;
  return text + ")";
}

// `field` is a position in the names and differs tables of identity_differences, so the cases must
// keep their order; the default stands for the last one, the engine.
std::string describe(const RunIdentity& id, int field, bool with_digest) {
  switch (field) {
    case 0:
      return id.folder;
    case 1:
      return describe_model(id, with_digest);
    case 2:
      return threshold_text(id.threshold);
    case 3:
      return id.recursive ? "with subfolders" : "without subfolders";
    case 4:
      return std::string(opencv_yolov5::scoring_name(id.scoring));
    default:
      return std::string(opencv_yolov5::engine_name(id.engine));
  }
}

}  // namespace

std::string threshold_text(float threshold) {
  char text[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same float, such
  // as "0.25", independent of the locale. That text fits well within 32 characters, so the result
  // needs no error check.
  const auto printed = std::to_chars(text, text + sizeof text, threshold);
  return std::string(text, printed.ptr);
}

// The threshold is compared by its bits, as in identity_differences, so a NaN equals itself and
// 0.0 differs from -0.0.
bool operator==(const RunIdentity& a, const RunIdentity& b) {
  return a.folder == b.folder && a.model_name == b.model_name && a.model_size == b.model_size &&
         a.model_digest == b.model_digest &&
         std::bit_cast<std::uint32_t>(a.threshold) == std::bit_cast<std::uint32_t>(b.threshold) &&
         a.recursive == b.recursive && a.scoring == b.scoring && a.engine == b.engine;
}

util::Result<std::string> identity_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) return util::fail("Cannot resolve folder " + folder.string() + ": " + ec.message());
  // Works on the text alone: "." and ".." are resolved, symbolic links are not, so one folder
  // reached through two links has two identities.
  absolute = absolute.lexically_normal();
  // A trailing slash leaves an empty filename, so "/data/photos/" becomes "/data/photos" and both
  // spellings match. The root "/" has no relative path and is kept as it is.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return util::path_text(absolute);
}

util::Result<RunIdentity> make_run_identity(const std::filesystem::path& folder,
                                            const std::filesystem::path& model_file,
                                            float threshold, bool recursive,
                                            opencv_yolov5::Scoring scoring,
                                            opencv_yolov5::Engine engine) {
  RunIdentity id;
  auto folder_text = identity_folder(folder);
  if (!folder_text) return std::unexpected(folder_text.error());
  id.folder = std::move(*folder_text);
  id.model_name = util::path_text(model_file.filename());
  id.threshold = threshold;
  id.recursive = recursive;
  id.scoring = scoring;
  id.engine = engine;

  const auto cannot = [&model_file](const std::string& why) {
    return util::fail("Cannot read model file " + model_file.string() + ": " + why);
  };
  const int fd = ::open(model_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot(util::os_reason(errno));
  util::Fnv1a64 digest;
  std::vector<char> buffer(1 << 20);
  // Summed from the bytes read, so that the size and the digest describe the same contents.
  std::uint64_t size = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any data arrived; it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close(), which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return cannot(util::os_reason(error));
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  id.model_size = size;
  id.model_digest = util::hex_64(digest.value());
  return id;
}

std::vector<IdentityDifference> identity_differences(const RunIdentity& a, const RunIdentity& b) {
  static constexpr const char* names[] = {"folder",     "model",   "threshold",
                                          "subfolders", "scoring", "engine"};
  // For two files "m.onnx" of 100 bytes with different contents, this is true and both
  // descriptions include the digest. If the name or size differs, that alone tells them apart and
  // the digest is left out.
  const bool same_name_and_size = a.model_name == b.model_name && a.model_size == b.model_size;
  const bool differs[] = {
      a.folder != b.folder,
      !same_name_and_size || a.model_digest != b.model_digest,
      std::bit_cast<std::uint32_t>(a.threshold) != std::bit_cast<std::uint32_t>(b.threshold),
      a.recursive != b.recursive,
      a.scoring != b.scoring,
      a.engine != b.engine};
  std::vector<IdentityDifference> out;
  for (int f = 0; f < 6; ++f) {
    // The digest is named only when it is all that tells the two models apart.
    if (differs[f]) {
      out.push_back(
          {names[f], describe(a, f, same_name_and_size), describe(b, f, same_name_and_size)});
    }
  }
  return out;
}

std::optional<std::string> identity_mismatch(const RunIdentity& saved, const RunIdentity& now) {
  std::string text;
  for (const auto& d : identity_differences(saved, now)) {
    if (!text.empty()) text += "; ";
    // The saved value comes first, as in "threshold 0.25, now 0.5", so the arguments must not be
    // swapped.
    text += d.field + " " + d.first + ", now " + d.second;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace veldari::longrun
