#include "internal/cloudid/cloudid.h"

#include <atomic>
#include <memory>

namespace cv::cloudid {

namespace {
using Source = std::function<Identity()>;
std::atomic<std::shared_ptr<const Source>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<const Source>>();
  return *slot;
}
}  // namespace

Identity Current() {
  auto source = Slot().load();
  return source && *source ? (*source)() : Identity{};
}

void SetSource(std::function<Identity()> source) {
  Slot().store(source ? std::make_shared<const Source>(std::move(source)) : nullptr);
}

}  // namespace cv::cloudid
