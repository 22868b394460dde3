/*
 * Lets a test supply the abandonment logic as a std::function, and wraps it in the shared const
 * handler that other code takes.
 */
#pragma once
// An abandoned-tender handler that runs the test's own function.

#include <functional>
#include <memory>
#include <string>

#include "internal/pos/pending_tender.h"

namespace cv::pos::testing {

struct FakeAbandonedTender final : AbandonedTenderHandler {
  explicit FakeAbandonedTender(std::function<AbandonResult(const std::string&, const PendingTender&)> f)
      : abandoned(std::move(f)) {}
  std::function<AbandonResult(const std::string&, const PendingTender&)> abandoned;
  // The stored function can be called from this const method and may still change what it
  // captured, such as a test's counter. An empty one throws std::bad_function_call.
  AbandonResult Abandoned(const std::string& reason, const PendingTender& legs) const override {
    return abandoned(reason, legs);
  }
};

inline std::shared_ptr<const AbandonedTenderHandler> AbandonedTenderOf(
    std::function<AbandonResult(const std::string&, const PendingTender&)> f) {
  return std::make_shared<FakeAbandonedTender>(std::move(f));
}

}  // namespace cv::pos::testing
