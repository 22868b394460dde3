#pragma once
// The allocator of the arrays a catalogue import builds beside a file's items,
// one element per row (the file's codes for the catalogue look-ups): an array
// of 256 KiB up to a large block takes one of the kept large blocks
// (allocateLargeBlock) and gives it back, so that an import after the first
// finds its memory ready, for the reasons given there; other sizes come from
// the heap. Stateless; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "catimport/importparse/block_list.h"

namespace cv::importparse {

inline constexpr size_t kLargeArrayBytes = size_t{256} << 10;

template <typename T>
struct LargeArrayAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;

  LargeArrayAllocator() = default;
  template <typename U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(inBlock(n) ? allocateLargeBlock() : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (inBlock(n)) {
      freeLargeBlock(p);
    } else {
      ::operator delete(p);
    }
  }

  template <typename U>
  friend bool operator==(const LargeArrayAllocator&, const LargeArrayAllocator<U>&) {
    return true;
  }

 private:
  static bool inBlock(size_t n) { return n * sizeof(T) >= kLargeArrayBytes && n * sizeof(T) <= kLargeBlockBytes; }
};

// A vector of one element per row of a file.
template <typename T>
using LargeVector = std::vector<T, LargeArrayAllocator<T>>;

}  // namespace cv::importparse
