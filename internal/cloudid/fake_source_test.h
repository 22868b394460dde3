#pragma once
// The cloud identity a test names, read afresh on every ask.

#include <functional>
#include <memory>

#include "internal/cloudid/cloudid.h"

namespace cv::cloudid::testing {

struct FakeSource final : Source {
  explicit FakeSource(std::function<Identity()> f) : identity(std::move(f)) {}
  std::function<Identity()> identity;
  Identity Current() const override { return identity(); }
};

// Installs the identity; answers the restore function.
inline std::function<void()> UseIdentity(std::function<Identity()> identity) {
  return UseSource(std::make_shared<FakeSource>(std::move(identity)));
}

}  // namespace cv::cloudid::testing
