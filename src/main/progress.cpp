#include "main/progress.hpp"

#include "util/utf8.hpp"

namespace veldari::main {

void to_json(nlohmann::json& j, const Progress& p) {
  // File names may hold bytes that are not UTF-8; the page only ever sees valid text.
  j = nlohmann::json{
      {"current", p.current},
      {"total", p.total},
      {"percent", p.percent},
      {"path", util::to_valid_utf8(p.path)},
      {"message", util::to_valid_utf8(p.message)},
      {"eta", p.eta ? nlohmann::json(*p.eta) : nlohmann::json(nullptr)},
  };
}

}  // namespace veldari::main
