#include "engine/cgroup_memory.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace veldari::engine {

namespace fs = std::filesystem;

namespace {

// One hierarchy's file names: cgroup v2's, or v1's memory controller's.
struct Names {
  const char* limit;
  const char* usage;
  const char* cache;  // the key in memory.stat of the file cache that can be dropped
  bool v1;
};
constexpr Names V2{"memory.max", "memory.current", "inactive_file", false};
constexpr Names V1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file", true};

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(by, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::uint64_t> read_number(const fs::path& file) {
  const auto text = read_text(file);
  return text ? number(*text) : std::nullopt;
}

// The value of `key` in a memory.stat file.
std::optional<std::uint64_t> stat_value(const fs::path& file, std::string_view key) {
  std::ifstream in(file);
  std::string name;
  std::string value;
  while (in >> name >> value) {
    if (name == key) return number(value);
  }
  return std::nullopt;
}

// A mountinfo field with its octal escapes ("\040" for a space) undone.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// A mount of a cgroup hierarchy: the cgroup its folder shows, and where it is mounted.
struct Mount {
  std::string root;
  std::string point;
};

// The mount of cgroup v2 (`v1` false) or of v1's memory controller.
std::optional<Mount> find_mount(const std::string& mountinfo, bool v1) {
  std::istringstream lines(mountinfo);
  for (std::string line; std::getline(lines, line);) {
    const auto f = split(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (dash - f.begin() < 5 || f.end() - dash < 4) continue;
    const std::string& type = dash[1];
    const bool wanted =
        v1 ? type == "cgroup" && has(split(dash[3], ','), "memory") : type == "cgroup2";
    if (wanted) return Mount{unescaped(f[3]), unescaped(f[4])};
  }
  return std::nullopt;
}

// This process's cgroup in the hierarchy: v2's ("0::PATH"), or the one of v1's memory
// controller ("N:memory,...:PATH").
std::optional<std::string> own_cgroup(const std::string& cgroups, bool v1) {
  std::istringstream lines(cgroups);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool wanted =
        v1 ? has(split(controllers, ','), "memory") : id == "0" && controllers.empty();
    if (wanted) return line.substr(second + 1);
  }
  return std::nullopt;
}

// The cgroup `path`'s components below the mount's root; nothing when the mount does not show
// it (a cgroup outside the namespace: "/../..").
std::optional<std::vector<std::string>> below_mount(const std::string& path,
                                                    const std::string& mount_root) {
  std::vector<std::string> parts;
  for (auto& part : split(path, '/')) {
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
  }
  std::vector<std::string> root_parts;
  for (auto& part : split(mount_root, '/')) {
    if (!part.empty() && part != ".") root_parts.push_back(std::move(part));
  }
  if (root_parts.size() > parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
    return std::nullopt;
  }
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  return parts;
}

// cgroup v1 writes "no limit" as a number near 2^63.
constexpr std::uint64_t V1_NO_LIMIT = std::uint64_t{1} << 60;

// The room of one group's folder, when it has a limit.
std::optional<std::uint64_t> group_room(const fs::path& folder, const Names& names) {
  const auto limit = read_number(folder / names.limit);  // v2's "max" is no number
  if (!limit || (names.v1 && *limit >= V1_NO_LIMIT)) return std::nullopt;
  const auto usage = read_number(folder / names.usage);
  if (!usage) return std::nullopt;
  auto cache = stat_value(folder / "memory.stat", names.cache);
  if (!cache && names.v1) cache = stat_value(folder / "memory.stat", "inactive_file");
  const std::uint64_t used = *usage - std::min(*usage, cache.value_or(0));
  return *limit > used ? *limit - used : 0;
}

std::optional<std::uint64_t> hierarchy_room(const fs::path& root, const std::string& mountinfo,
                                            const std::string& cgroups, const Names& names) {
  const auto mount = find_mount(mountinfo, names.v1);
  const auto own = own_cgroup(cgroups, names.v1);
  if (!mount || !own) return std::nullopt;
  const auto parts = below_mount(*own, mount->root);
  if (!parts) return std::nullopt;
  fs::path folder = root / fs::path(mount->point).relative_path();
  for (const auto& part : *parts) folder /= part;
  std::optional<std::uint64_t> room;
  for (std::size_t up = 0; up <= parts->size(); ++up) {
    if (const auto here = group_room(folder, names)) room = std::min(room.value_or(*here), *here);
    folder = folder.parent_path();
  }
  return room;
}

}  // namespace

std::optional<std::uint64_t> cgroup_memory_room(const fs::path& root) {
  const auto mountinfo = read_text(root / "proc/self/mountinfo");
  const auto cgroups = read_text(root / "proc/self/cgroup");
  if (!mountinfo || !cgroups) return std::nullopt;
  std::optional<std::uint64_t> room;
  for (const Names* names : {&V2, &V1}) {
    if (const auto r = hierarchy_room(root, *mountinfo, *cgroups, *names)) {
      room = std::min(room.value_or(*r), *r);
    }
  }
  return room;
}

}  // namespace veldari::engine
