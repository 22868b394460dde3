/*
 * Lets a test supply the broker's target from a function, which is asked again on each Resolve.
 */
#pragma once
// The payment broker's target a test names.

#include <functional>
#include <memory>
#include <optional>

#include "internal/paybroker/paybroker.h"

namespace cv::paybroker::testing {

struct FakeTargetSource final : TargetSource {
  explicit FakeTargetSource(std::function<std::optional<Target>(const Context&)> f) : resolve(std::move(f)) {}
  std::function<std::optional<Target>(const Context&)> resolve;
  std::optional<Target> Resolve(const Context& ctx) const override { return resolve(ctx); }
};

// The source is process-wide and stays installed after the test, until another call replaces it.
inline void UseTargets(std::function<std::optional<Target>(const Context&)> resolve) {
  UseTargetSource(std::make_shared<FakeTargetSource>(std::move(resolve)));
}

}  // namespace cv::paybroker::testing
