/*
 * Derives both switches from the settings' text, so an empty or differently capitalised Mode
 * counts as off.
 */
#include "internal/print/config.h"

#include "internal/base/text.h"

namespace cv::print {

bool Config::Enabled() const { return Mode == "network" || Mode == "device" || Mode == "system"; }

bool Config::KitchenEnabled() const { return !TrimUnicodeSpace(KitchenAddress).empty(); }

}  // namespace cv::print
