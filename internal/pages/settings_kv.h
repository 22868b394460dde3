#pragma once
// The settings store as the small key/value interface the diagnostics session
// and the release-notes start-up step take.

#include "internal/diagnostics/session.h"

namespace cv::settings {
class Store;
}

namespace cv::pages {

class storeKV final : public diagnostics::KV {
 public:
  explicit storeKV(const settings::Store& store) : store_(store) {}
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) const override;
  Status Set(const Context& ctx, std::string_view key, std::string_view value) const override;

 private:
  const settings::Store& store_;
};

}  // namespace cv::pages
