#include "platform/linux/allocator.hpp"

#include <malloc.h>

namespace ombrix::platform::linux_impl {

void keep_large_buffers_out_of_the_heap() {
  // Setting the limit, even to glibc's first value, turns its self-adjustment off.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace ombrix::platform::linux_impl
