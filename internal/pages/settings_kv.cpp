/*
 * Passes reads and writes straight on to the settings store and hands its results, failures
 * included, back unchanged.
 */
#include "internal/pages/settings_kv.h"

#include "internal/settings/store.h"

namespace cv::pages {

Result<std::optional<std::string>> storeKV::Get(const Context& ctx, std::string_view key) const {
  return store_.Get(ctx, key);
}

Status storeKV::Set(const Context& ctx, std::string_view key, std::string_view value) const {
  return store_.Set(ctx, key, value);
}

}  // namespace cv::pages
