#pragma once
// Whether the Turkish fiscal payment device applies to this till: its tax
// plug-in is installed and active, and (for the market check) the shop is in
// Türkiye. A failed read counts as not active, so a broken plug-in table
// never puts a device block on a paper. Safe from any thread.

#include <string_view>

#include "internal/base/context.h"

namespace cv::pages {

struct Deps;

inline constexpr std::string_view kFiscalDevicePluginID = "com.corvane.tax-tr";
// The payment method through which the device takes money.
inline constexpr std::string_view kFiscalDeviceMethod = "okc";

bool fiscalDevicePluginActive(const Context& ctx, const Deps& deps);
// The plug-in is not asked about for a shop in another country.
bool fiscalDeviceMarketActive(const Context& ctx, const Deps& deps);

}  // namespace cv::pages
