#include "util/allocator.hpp"

#include <malloc.h>

#include <mutex>

namespace veldari::util {

void keep_freed_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    // 32 MiB is glibc's largest mmap threshold on 64-bit systems.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  });
}

}  // namespace veldari::util
