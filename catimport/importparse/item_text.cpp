#include "catimport/importparse/item_text.h"

#include "catimport/importparse/block_list.h"

namespace cv::importparse {

char* TextArena::allocate(size_t need) {
  // A text larger than a quarter block (a long description) gets a block of
  // its own, so the current block keeps its room for the texts after it.
  if (need > kBlockBytes / 4) return blocks_.emplace_back(new char[need]).get();
  char* block;
  size_t size;
  if (heap_blocks_ < kHeapBlocks) {
    block = blocks_.emplace_back(new char[kBlockBytes]).get();
    size = kBlockBytes;
    ++heap_blocks_;
  } else {
    large_.reserve(large_.size() + 1);
    block = static_cast<char*>(allocateLargeBlock());
    large_.push_back(block);
    size = kLargeBlockBytes;
  }
  at_ = block + need;
  left_ = size - need;
  return block;
}

void TextArena::freeLarge() noexcept {
  for (void* b : large_) freeLargeBlock(b);
  large_.clear();
}

}  // namespace cv::importparse
