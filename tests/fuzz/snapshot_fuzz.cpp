// The held-sale snapshot JSON that tills of every version hand each other:
// whatever reads must write back to JSON that reads as the same snapshot.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pos/hold.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  auto snap = cv::pos::UnmarshalSnapshot(json);
  if (!snap) return 0;
  std::string written = cv::pos::MarshalSnapshot(*snap);
  auto again = cv::pos::UnmarshalSnapshot(written);
  if (!again || !(*again == *snap)) __builtin_trap();
  return 0;
}
