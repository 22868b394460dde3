/*
 * Wraps a test's lambda as a restart preparation, so that BeforeRestart calls it with the context
 * it was given.
 */
#pragma once
// A restart preparation that runs the test's own function.

#include <functional>
#include <memory>

#include "internal/procrestart/procrestart.h"

namespace cv::procrestart::testing {

struct FakePreparation final : RestartPreparation {
  explicit FakePreparation(std::function<void(const Context&)> f) : run(std::move(f)) {}
  std::function<void(const Context&)> run;
  // The function must not be empty: calling an empty std::function throws.
  void BeforeRestart(const Context& ctx) const override { run(ctx); }
};

inline std::shared_ptr<const RestartPreparation> PreparationOf(std::function<void(const Context&)> f) {
  return std::make_shared<FakePreparation>(std::move(f));
}

}  // namespace cv::procrestart::testing
