#pragma once
// With --progress-json every line on standard error is a JSON object, also the lines that
// libraries (libjpeg, libpng, OpenCV) write there on their own: the process's standard error is
// read back through a pipe, and a line that is not a JSON object goes on as
// {"warning": "the line"}.

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.hpp"

namespace veldari::cli {

class JsonStderr {
 public:
  // Puts the pipe in place of descriptor 2. Fails (and changes nothing) when no pipe or thread
  // can be had.
  static util::Result<std::unique_ptr<JsonStderr>> start();
  // Puts the real standard error back and waits until every line read has been written.
  ~JsonStderr();
  JsonStderr(const JsonStderr&) = delete;
  JsonStderr& operator=(const JsonStderr&) = delete;

  // The line as it goes out: unchanged when it is a JSON object, else wrapped as a warning.
  static std::string as_json_line(std::string_view line);

 private:
  JsonStderr() = default;
  void pump();

  int real_ = -1;  // the original standard error
  int read_ = -1;  // the pipe's reading end
  std::thread thread_;
};

}  // namespace veldari::cli
