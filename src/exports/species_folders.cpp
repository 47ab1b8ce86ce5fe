/*
 * Makes distinct folder names in two steps: each label is first cleaned on its own, then numbered
 * until its case-folded form is new to the set of names taken. The folded form serves only for
 * that comparison; the returned name keeps the label's case.
 */
#include "exports/species_folders.hpp"

#include <algorithm>
#include <set>

namespace veldari::exports {

namespace {

constexpr std::size_t MAX_FOLDER_BYTES = 200;

std::string safe_name(std::string_view label) {
  std::string name;
  for (const char c : label) {
    const auto u = static_cast<unsigned char>(c);
    const bool refused =
        u < 0x20 || u == 0x7f || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    name += refused ? '_' : c;
  }
  const auto first = name.find_first_not_of(' ');
  name = first == std::string::npos ? std::string() : name.substr(first);
  name.erase(name.find_last_not_of(' ') + 1);
  if (name.size() > MAX_FOLDER_BYTES) {
    // Steps back while the first byte cut off is a UTF-8 continuation byte, so no character is
    // split.
    std::size_t end = MAX_FOLDER_BYTES;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
    name.resize(end);
  }
  // An empty name lands here too and becomes "_"; ".." becomes "__".
  if (name.find_first_not_of('.') == std::string::npos)
    name.assign(std::max<std::size_t>(name.size(), 1), '_');
  return name;
}

std::string folded(std::string_view name) {
  std::string f(name);
  for (char& c : f) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return f;
}

}  // namespace

std::vector<std::string> species_folders(const std::vector<std::string>& labels) {
  std::vector<std::string> names;
  names.reserve(labels.size());
  std::set<std::string> taken = {folded(UNCLASSIFIED_FOLDER)};
  for (const std::string& label : labels) {
    const std::string base = safe_name(label);
    std::string name = base;
    // For "Fox" and then "fox", the second insert of "fox" fails, so that label gets "fox (2)".
    for (int n = 2; !taken.insert(folded(name)).second; ++n) {
      name = base + " (" + std::to_string(n) + ")";
    }
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace veldari::exports
