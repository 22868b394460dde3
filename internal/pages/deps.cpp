#include "internal/pages/deps.h"

#include "internal/base/text.h"
#include "internal/settings/store.h"

namespace cv::pages {

std::string Deps::SyncPrimaryURL(const Context& ctx) const {
  if (!Settings) return {};
  auto v = Settings->Get(ctx, "sync.primary_url");
  if (!v || !*v) return {};
  return std::string(TrimSpace(**v));
}

}  // namespace cv::pages
