#pragma once
// The generation of remembered language choices: raising it makes every
// "cv_lang" cookie written before ignored, so a shop that changes its language
// is seen in the new one on every till and browser.

#include "internal/base/context.h"

namespace cv::settings {
class Store;
}

namespace cv::pages {

// Withdraws every remembered language choice: raises "store.locale_generation"
// and publishes the new number once it is stored. Failures are logged.
void retireLocaleOverrides(const Context& ctx, const settings::Store* store);

// Publishes the stored generation (0 when missing or not a number); a read
// failure is logged and the process value stays.
void loadLocaleGeneration(const Context& ctx, const settings::Store* store);

}  // namespace cv::pages
