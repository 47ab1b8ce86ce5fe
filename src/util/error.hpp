#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace veldari::util {

// An error as a value: a readable message and, where the failure came from OpenCV,
// OpenCV's numeric error code (cv::Error::Code). `detail`, when set, is what a library said
// behind a message in plain words, for whoever needs to look further.
struct Error {
  std::string message;
  std::optional<int> code;
  std::optional<std::string> detail;

  Error() = default;
  explicit Error(std::string msg, std::optional<int> c = std::nullopt)
      : message(std::move(msg)), code(c) {}

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error: `return util::fail("...")`.
inline std::unexpected<Error> fail(std::string message, std::optional<int> code = std::nullopt) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace veldari::util
