#include "catimport/importparse/block_list.h"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace cv::importparse {

namespace {

// Freed large blocks kept for the next list. A fresh block costs the kernel a
// fault and the zeroing of 2 MiB, which for a large file is as much as reading
// it; the previews and commits of one upload parse it again and again. Bounded
// so that a finished import holds at most this much.
constexpr size_t kKeptBlocks = 8;

struct KeptBlocks {
  std::mutex mu;
  std::vector<void*> blocks;
};

KeptBlocks& kept() {
  // Never destroyed: lists may be freed while the process exits.
  static KeptBlocks* k = [] {
    auto* p = new KeptBlocks;
    p->blocks.reserve(kKeptBlocks);
    return p;
  }();
  return *k;
}

}  // namespace

void* allocateLargeBlock() {
  {
    KeptBlocks& k = kept();
    std::lock_guard lock(k.mu);
    if (!k.blocks.empty()) {
      void* p = k.blocks.back();
      k.blocks.pop_back();
      return p;
    }
  }
  void* p = std::aligned_alloc(kLargeBlockBytes, kLargeBlockBytes);
  if (p == nullptr) throw std::bad_alloc();
  // Only advice: without huge pages the block works the same, page by page.
  (void)::madvise(p, kLargeBlockBytes, MADV_HUGEPAGE);
  return p;
}

void freeLargeBlock(void* block) noexcept {
  {
    KeptBlocks& k = kept();
    std::lock_guard lock(k.mu);
    if (k.blocks.size() < kKeptBlocks) {
      k.blocks.push_back(block);
      return;
    }
  }
  std::free(block);
}

size_t keptLargeBlocks() {
  KeptBlocks& k = kept();
  std::lock_guard lock(k.mu);
  return k.blocks.size();
}

}  // namespace cv::importparse
