/*
 * Plants imitation proc and cgroup files under a scratch root and checks the memory room that
 * cgroup_memory_room works out from them. Each case goes through plant into a folder of its own,
 * which stands where / would on a real machine. Room is the limit minus the usage, with droppable
 * file cache added back, and the smallest value on the way from the process's group up to the root
 * wins.
 */
#include "engine/cgroup_memory.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace veldari::engine {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

constexpr std::uint64_t MB = 1000 * 1000;

// A machine's cgroup files below a scratch folder: /proc/self/cgroup, /proc/self/mountinfo and
// the files of the cgroup folders, by their path.
struct Tree {
  std::string cgroup;
  std::string mountinfo;
  // Keys have no leading slash: root / path with an absolute path would drop root and write to the
  // real system.
  std::map<std::string, std::string> files;
};

void plant(const fs::path& root, const Tree& tree) {
  fs::create_directories(root / "proc/self");
  write_file(root / "proc/self/cgroup", tree.cgroup);
  write_file(root / "proc/self/mountinfo", tree.mountinfo);
  for (const auto& [path, text] : tree.files) {
    fs::create_directories((root / path).parent_path());
    write_file(root / path, text);
  }
}

// In a mountinfo line the fourth field is the folder of the hierarchy that is mounted, the fifth
// is the mount point, and the type follows the lone dash.
const std::string V2_MOUNT =
    "25 1 0:22 / / rw - ext4 /dev/sda1 rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// The type alone does not find the v1 memory files: cpu and memory are both cgroup, told apart by
// the controller in the last field.
const std::string V1_MOUNTS =
    "25 1 0:22 / / rw - ext4 /dev/sda1 rw\n"
    "32 25 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
const std::string V1_CGROUP = "4:memory:/jobs/job7\n1:cpu:/\n0::/\n";
// This is 2^63 - 4096. The v1 files have no word such as max, so a limit of this size must count
// as none.
const std::string NO_LIMIT_V1 = "9223372036854771712";

TEST(CgroupMemory, TheTightestRoomFromTheRunsGroupUpToTheRoot) {
  const std::string scope = "sys/fs/cgroup/user.slice/run-1.scope/";
  const std::string slice = "sys/fs/cgroup/user.slice/";
  struct Case {
    const char* name;
    Tree tree;
    // nullopt means that no limit was found, which differs from 0, a group with nothing left.
    std::optional<std::uint64_t> room;
  };
  // In MB, the first case gives 3000 - 1000 = 2000; a slice at max sets no bound. With the slice
  // limited to 2000 and using 1500, its 500 beats the scope's 2000. Adding 400 of inactive_file to
  // 2000 - 1000 gives 1400; active_file is not counted. 200 bytes used of 100 gives 0, not a
  // wrapped unsigned difference. For v1, 1000 - 300 + 100 = 800 takes total_inactive_file, not
  // inactive_file. In the container case the mount's /docker/abc comes off the group's path, so
  // the files at the mount point apply.
  const Case cases[] = {
      {"v2: the scope's MemoryMax, the root without one",
       {"0::/user.slice/run-1.scope\n",
        V2_MOUNT,
        {{scope + "memory.max", "3000000000\n"},
         {scope + "memory.current", "1000000000\n"},
         {slice + "memory.max", "max\n"},
         {slice + "memory.current", "9000000000\n"}}},
       2000 * MB},
      {"v2: an ancestor tighter than the group itself",
       {"0::/user.slice/run-1.scope\n",
        V2_MOUNT,
        {{scope + "memory.max", "3000000000\n"},
         {scope + "memory.current", "1000000000\n"},
         {slice + "memory.max", "2000000000\n"},
         {slice + "memory.current", "1500000000\n"}}},
       500 * MB},
      {"v2: the file cache the kernel can drop is room",
       {"0::/user.slice/run-1.scope\n",
        V2_MOUNT,
        {{scope + "memory.max", "2000000000\n"},
         {scope + "memory.current", "1000000000\n"},
         {scope + "memory.stat", "anon 600000000\ninactive_file 400000000\nactive_file 1\n"}}},
       1400 * MB},
      {"v2: over its limit",
       {"0::/a\n",
        V2_MOUNT,
        {{"sys/fs/cgroup/a/memory.max", "100\n"}, {"sys/fs/cgroup/a/memory.current", "200\n"}}},
       0},
      {"v2: no limit anywhere",
       {"0::/user.slice/run-1.scope\n",
        V2_MOUNT,
        {{scope + "memory.max", "max\n"}, {scope + "memory.current", "1000\n"}}},
       std::nullopt},
      {"v2: a container's mount shows its own group at the root",
       {"0::/docker/abc\n",
        "25 1 0:22 / / rw - overlay overlay rw\n"
        "30 25 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
        {{"sys/fs/cgroup/memory.max", "4000000000\n"},
         {"sys/fs/cgroup/memory.current", "1000000000\n"}}},
       3000 * MB},
      {"v2: a group outside the namespace is not guessed at",
       {"0::/../sibling\n",
        V2_MOUNT,
        {{"sys/fs/cgroup/memory.max", "100\n"}, {"sys/fs/cgroup/memory.current", "0\n"}}},
       std::nullopt},
      {"v1 beside v2 without the memory controller: v1's memory hierarchy",
       {V1_CGROUP,
        V1_MOUNTS,
        {{"sys/fs/cgroup/memory/jobs/job7/memory.limit_in_bytes", "1000000000\n"},
         {"sys/fs/cgroup/memory/jobs/job7/memory.usage_in_bytes", "300000000\n"},
         {"sys/fs/cgroup/memory/jobs/job7/memory.stat",
          "inactive_file 1\ntotal_inactive_file 100000000\n"},
         {"sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", NO_LIMIT_V1},
         {"sys/fs/cgroup/memory/jobs/memory.usage_in_bytes", "5000000000\n"},
         {"sys/fs/cgroup/memory/memory.limit_in_bytes", NO_LIMIT_V1},
         {"sys/fs/cgroup/memory/memory.usage_in_bytes", "9000000000\n"},
         {"sys/fs/cgroup/unified/memory.pressure", ""}}},
       800 * MB},
      {"v1: no limit is a number near 2^63",
       {V1_CGROUP,
        V1_MOUNTS,
        {{"sys/fs/cgroup/memory/jobs/job7/memory.limit_in_bytes", NO_LIMIT_V1},
         {"sys/fs/cgroup/memory/jobs/job7/memory.usage_in_bytes", "300000000\n"}}},
       std::nullopt},
      {"both hierarchies limit: the smaller room",
       {"4:memory:/j\n0::/j\n",
        V2_MOUNT + "36 32 0:33 / /sys/fs/cgroup/v1mem rw - cgroup cgroup rw,memory\n",
        {{"sys/fs/cgroup/j/memory.max", "900000000\n"},
         {"sys/fs/cgroup/j/memory.current", "0\n"},
         {"sys/fs/cgroup/v1mem/j/memory.limit_in_bytes", "700000000\n"},
         {"sys/fs/cgroup/v1mem/j/memory.usage_in_bytes", "0\n"}}},
       700 * MB},
      {"a mount point with a space in it",
       {"0::/a\n",
        "30 25 0:26 / /cg\\040roup rw - cgroup2 cgroup2 rw\n",
        {{"cg roup/a/memory.max", "5000000\n"}, {"cg roup/a/memory.current", "0\n"}}},
       5 * MB},
      {"unreadable numbers are no limit",
       {"0::/a\n",
        V2_MOUNT,
        {{"sys/fs/cgroup/a/memory.max", "lots\n"}, {"sys/fs/cgroup/a/memory.current", "0\n"}}},
       std::nullopt},
      {"no cgroup hierarchy mounted",
       {"0::/a\n", "25 1 0:22 / / rw - ext4 /dev/sda1 rw\n", {}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root per case, so that files of one case cannot set a limit in the next.
    TempDir root;
    plant(root.path(), c.tree);
    EXPECT_EQ(cgroup_memory_room(root.path()), c.room);
  }
  TempDir empty;
  EXPECT_EQ(cgroup_memory_room(empty.path()), std::nullopt) << "no /proc files at all";
}

}  // namespace
}  // namespace veldari::engine
