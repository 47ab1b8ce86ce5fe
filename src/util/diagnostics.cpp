/*
 * Writes diagnostic lines to a stream that can be swapped atomically, one line at a time under a
 * mutex.
 */
#include "util/diagnostics.hpp"

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>

namespace veldari::util {
namespace {
std::atomic<std::ostream*> stream{&std::cout};
std::mutex write_mutex;
}  // namespace

std::ostream* diagnostics() { return stream.load(); }
void set_diagnostics(std::ostream* s) { stream.store(s); }

void diagnostic_line(std::string_view text) {
  // Loaded once, so a stream being replaced must outlive the calls already using it.
  std::ostream* s = stream.load();
  if (s == nullptr) return;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(write_mutex);
  s->write(line.data(), static_cast<std::streamsize>(line.size()));
  s->flush();
}

}  // namespace veldari::util
