#pragma once
// The memory a run may still use under the limits of its own control groups: a systemd scope
// with MemoryMax, a Slurm job's task/cgroup, a container. The limit that counts is the
// tightest on the way from the process's cgroup up to the root of the hierarchy, not the
// hierarchy's root alone (which has none).

#include <cstdint>
#include <filesystem>
#include <optional>

namespace veldari::engine {

// The room left under this process's cgroup memory limits: over its cgroup and each one above
// it, in the cgroup v2 hierarchy and in cgroup v1's memory controller, the smallest limit minus
// what is in use there (less the file cache the kernel can drop, "inactive_file"); 0 when a
// group is at or over its limit. The files are read below `root` ("/" but for tests):
// proc/self/cgroup, proc/self/mountinfo and the cgroup folders its mounts name. Nothing when
// no group on the way has a limit or the files cannot be read.
std::optional<std::uint64_t> cgroup_memory_room(const std::filesystem::path& root = "/");

}  // namespace veldari::engine
