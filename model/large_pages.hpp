#pragma once
// Storage for the large buffers of training, on large pages where the
// system offers them.
//
// On a large table the ranks, the blocks and the buffers of a node's sort
// are megabytes, read and written at thousands of places at once (a radix
// pass writes to one place per digit value): on 4 KiB pages most of those
// accesses miss the processor's cache of address translations, and under a
// hypervisor each miss walks two sets of page tables. On Linux a buffer of
// at least `kLargePageBytes` is aligned to that size and marked for
// transparent huge pages before it is first written; elsewhere, or when the
// system declines, it lives on ordinary pages. Its contents are the same
// either way.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace trov_arrow {

/// The size of a large page, and the smallest buffer put on large pages.
inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

/// Allocates buffers of at least `kLargePageBytes` aligned to it and marked
/// for large pages; smaller ones, and any on a system without them, as
/// `std::allocator` does.
template <class T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (large(n)) {
      const std::size_t bytes = n * sizeof(T);
      const std::size_t rounded = (bytes + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes;
      void* p = std::aligned_alloc(kLargePageBytes, rounded);
      if (p == nullptr) throw std::bad_alloc();
      (void)madvise(p, rounded, MADV_HUGEPAGE);  // a refusal leaves ordinary pages
      return static_cast<T*>(p);
    }
#endif
    return std::allocator<T>{}.allocate(n);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (!large(n)) {
      std::allocator<T>{}.deallocate(p, n);
      return;
    }
    std::free(p);
  }

  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }

 private:
  /// Whether `n` elements go on large pages. Counts too large for memory
  /// are left to `std::allocator`, which refuses them.
  static bool large([[maybe_unused]] std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    return n >= kLargePageBytes / sizeof(T) && n <= (std::size_t{1} << 48) / sizeof(T);
#else
    return false;
#endif
  }
};

/// A vector whose storage is on large pages once it is large.
template <class T>
using LargeVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace trov_arrow
