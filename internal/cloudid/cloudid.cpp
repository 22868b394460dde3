#include "internal/cloudid/cloudid.h"

#include <atomic>

namespace cv::cloudid {

namespace {
// The enrolment's source (UseSource), installed once by the boot.
std::atomic<std::shared_ptr<const Source>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<const Source>>();
  return *slot;
}
}  // namespace

Identity Current() {
  auto source = Slot().load();
  return source ? source->Current() : Identity{};
}

std::function<void()> UseSource(std::shared_ptr<const Source> source) {
  auto prev = Slot().exchange(std::move(source));
  return [prev] { Slot().store(prev); };
}

}  // namespace cv::cloudid
