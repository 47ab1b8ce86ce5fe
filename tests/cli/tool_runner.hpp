#pragma once
// Running veldari-detect as a program, as a user does, with standard output and standard error
// going to files (not a terminal).

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../main/test_support.hpp"

namespace veldari::cli {

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// `prefix` is put before the tool's name as it is (a `cd`, `timeout`, `prlimit`...).
inline Outcome run_tool(const std::vector<std::string>& args, const std::string& prefix = {}) {
  main::testing::TempDir io;
  std::string command = prefix + quoted(VELDARI_DETECT_EXE);
  for (const auto& a : args) command += " " + quoted(a);
  command += " >" + quoted((io.path() / "out").native()) + " 2>" +
             quoted((io.path() / "err").native()) + " </dev/null";
  const int raw = std::system(command.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = main::testing::read_file(io.path() / "out");
  o.err = main::testing::read_file(io.path() / "err");
  return o;
}

}  // namespace veldari::cli
