#include "platform/linux/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace ombrix::platform::linux_impl {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;  // AddressSanitizer replaces malloc: nothing to look at
#else
constexpr bool kOwnAllocator = false;
#endif

// Whether a buffer of `size` bytes, touched, is mapped for itself rather than taken from the heap.
bool mapped_alone(std::size_t size) {
  const std::size_t mapped_before = mallinfo2().hblks;
  void* buffer = std::malloc(size);
  std::memset(buffer, 1, size);
  const bool mapped = mallinfo2().hblks > mapped_before;
  std::free(buffer);
  return mapped;
}

TEST(Allocator, LargeBuffersStayMappedAfterABiggerOneWasFreed) {
  if (kOwnAllocator) GTEST_SKIP() << "malloc is the sanitizer's";
  keep_large_buffers_out_of_the_heap();
  // Without the setting, freeing the 8 MiB buffer raises glibc's limit to 8 MiB, and the next
  // buffers of 512 KiB and 4 MiB come from the heap.
  ASSERT_TRUE(mapped_alone(8 << 20));
  EXPECT_TRUE(mapped_alone(512 << 10));
  EXPECT_TRUE(mapped_alone(4 << 20));
  EXPECT_FALSE(mapped_alone(16 << 10)) << "small buffers still come from the heap";
}

}  // namespace
}  // namespace ombrix::platform::linux_impl
