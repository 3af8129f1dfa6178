// How the process's allocator (glibc malloc) is set up. Called once by main() before any other
// thread starts, and by the benchmarks, so that they measure the program as it runs.
#pragma once

namespace ombrix::platform::linux_impl {

// Buffers of 128 KiB and more always get memory mapped for them alone, given back to the system
// when they are freed. glibc raises that limit by itself each time such a buffer is freed (up to
// 32 MiB): after a pass over a large tree had built big buffers (the plan, rows read by the
// hundred), later ones of a few MiB came from the heap, which then stayed grown and scattered,
// and every later pass touched it all again.
void keep_large_buffers_out_of_the_heap();

}  // namespace ombrix::platform::linux_impl
