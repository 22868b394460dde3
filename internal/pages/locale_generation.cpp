/*
 * Keeps the generation number in the settings store and in the process in step.
 * retireLocaleOverrides stores the next number first and publishes it after, so a failed write
 * leaves the process value as it was. Without a store neither function does anything.
 */
#include "internal/pages/locale_generation.h"

#include <charconv>
#include <string>

#include "internal/base/text.h"
#include "internal/l10n/locale.h"
#include "internal/logging/logger.h"
#include "internal/settings/store.h"

namespace cv::pages {

namespace {

constexpr std::string_view kGenerationKey = "store.locale_generation";

int64_t ParseGeneration(std::string_view text) {
  text = TrimSpace(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Leftover text or a number out of range makes the whole value 0: " 7 " gives 7, "junk" gives 0.
  // A negative number is kept.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

}  // namespace

void retireLocaleOverrides(const Context& ctx, const settings::Store* store) {
  if (!store) return;
  int64_t current = 0;
  if (auto v = store->Get(ctx, kGenerationKey); !v) {
    logging::L().Errorf("settings: read {}: {}", kGenerationKey, v.error());
  } else if (*v) {
    current = ParseGeneration(**v);
  }
  // A stored number at the top of the range starts again from 1 rather than overflowing.
  int64_t next = current < INT64_MAX ? current + 1 : 1;
  if (auto st = store->Set(ctx, kGenerationKey, std::to_string(next)); !st) {
    logging::L().Errorf("settings: write {}: {}", kGenerationKey, st.error());
    return;
  }
  l10n::SetLocaleGeneration(next);
}

void loadLocaleGeneration(const Context& ctx, const settings::Store* store) {
  if (!store) return;
  auto v = store->Get(ctx, kGenerationKey);
  if (!v) {
    logging::L().Errorf("settings: read {}: {}", kGenerationKey, v.error());
    return;
  }
  // *v is empty when the key is missing, which publishes 0.
  l10n::SetLocaleGeneration(*v ? ParseGeneration(**v) : 0);
}

}  // namespace cv::pages
