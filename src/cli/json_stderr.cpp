/*
 * Replaces descriptor 2 with a pipe and runs a thread that reads it back, cuts it into lines and
 * writes each as a JSON object to the saved standard error. start sets this up; the destructor
 * restores descriptor 2, which lets the thread reach the end of the pipe, and only then joins it
 * and closes the descriptors it uses.
 */
#include "cli/json_stderr.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace veldari::cli {
namespace {

void write_all(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the rest is offered again.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string JsonStderr::as_json_line(std::string_view line) {
  if (line.starts_with('{')) {
    // A line that opens like an object but does not parse gives a discarded value, not an
    // exception, and is wrapped like plain text.
    const auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) return std::string(line) + "\n";
  }
  std::string text = util::to_valid_utf8(line);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return nlohmann::json{{"warning", text}}.dump() + "\n";
}

util::Result<std::unique_ptr<JsonStderr>> JsonStderr::start() {
  // Sends text still buffered to the real standard error before the swap.
  std::fflush(stderr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::fail(util::os_reason(errno));
  std::unique_ptr<JsonStderr> self(new JsonStderr());
  self->real_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  self->read_ = fds[0];
  if (self->real_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    // Kept because close may overwrite errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    if (self->real_ >= 0) ::close(self->real_);
    self->read_ = self->real_ = -1;
    return util::fail(util::os_reason(err));
  }
  ::close(fds[1]);  // descriptor 2 is now the only writing end
  try {
    // The object stays at its heap address when the unique_ptr is moved, so the raw pointer
    // remains good.
    self->thread_ = std::thread([raw = self.get()] { raw->pump(); });
  } catch (const std::system_error& e) {
    return util::fail(e.what());  // the destructor puts standard error back
  }
  return self;
}

void JsonStderr::pump() {
  // Holds a line's beginning between reads: "ab\ncd" followed by "ef\n" gives "ab" and "cdef".
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      write_all(real_, as_json_line(std::string_view(pending).substr(start, end - start)));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) write_all(real_, as_json_line(pending));
}

JsonStderr::~JsonStderr() {
  // Descriptor 2 is still the pipe here, so the last buffered text is wrapped too.
  std::fflush(stderr);
  // Closing the last writing end lets the reader see the end of the pipe.
  if (real_ >= 0) ::dup2(real_, STDERR_FILENO);
  if (thread_.joinable()) thread_.join();
  if (read_ >= 0) ::close(read_);
  if (real_ >= 0) ::close(real_);
}

}  // namespace veldari::cli
