#pragma once

namespace veldari::util {

// Tells the C allocator to keep freed memory for reuse: blocks up to 32 MiB (a 1280 x 1280
// input blob is 20 MB) come from the heap instead of fresh mappings, and the heap is not
// handed back to the system while it is in use. Without it every image maps, faults in and
// unmaps tens of megabytes. Takes effect once per process; later calls do nothing.
void keep_freed_memory();

}  // namespace veldari::util
