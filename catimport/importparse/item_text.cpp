#include "catimport/importparse/item_text.h"

namespace cv::importparse {

char* TextArena::allocate(size_t need) {
  // A text larger than a quarter block (a long description) gets a block of
  // its own, so the current block keeps its room for the texts after it.
  if (need > kBlockBytes / 4) return blocks_.emplace_back(new char[need]).get();
  char* block = blocks_.emplace_back(new char[kBlockBytes]).get();
  at_ = block + need;
  left_ = kBlockBytes - need;
  return block;
}

}  // namespace cv::importparse
