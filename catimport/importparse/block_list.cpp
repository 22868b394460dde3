#include "catimport/importparse/block_list.h"

#include <sys/mman.h>

#include <cstdlib>

namespace cv::importparse {

void* allocateLargeBlock() {
  void* p = std::aligned_alloc(kLargeBlockBytes, kLargeBlockBytes);
  if (p == nullptr) throw std::bad_alloc();
  // Only advice: without huge pages the block works the same, page by page.
  (void)::madvise(p, kLargeBlockBytes, MADV_HUGEPAGE);
  return p;
}

void freeLargeBlock(void* block) noexcept { std::free(block); }

}  // namespace cv::importparse
