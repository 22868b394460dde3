#pragma once
// Resolving the printer configuration from this till's settings: the eight
// "printer." keys with their defaults, the legacy "printer.auto_print" switch,
// the receipt policies the plug-ins permit and the country's rule that
// customers get no documents in shadow mode. Nothing is cached: every print
// resolves afresh. Safe from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/print/config.h"

namespace cv::print {

class pluginReceiptPolicyAsker;

// One settings read: the stored value, nothing for a missing key, or the
// read's error.
using SettingGetter = std::function<Result<std::optional<std::string>>(const Context& ctx, std::string_view key)>;

// Every key a resolve may read, for a getter that reads them together.
inline constexpr std::string_view kPrinterConfigKeys[] = {
    "printer.mode",         "printer.address",      "printer.device",      "printer.charset",
    "printer.receipt_policy", "printer.kitchen_addr", "printer.drawer_pin",  "printer.voucher_slip",
    "printer.auto_print",   "store.currency",       "store.locale"};

struct ConfigDeps {
  SettingGetter Settings;
  // The plug-ins' permitted receipt policies; none means unrestricted.
  pluginReceiptPolicyAsker* Policy = nullptr;
  // Whether the shop's country withholds customer documents just now (the
  // page layer's fiscal rules); none withholds nothing.
  std::function<bool(const Context&)> DocumentsSuppressed;
};

// The configuration, always filled, and the first settings read that failed.
// From a failed read on, every later key takes its default (mode "off" when
// the first read fails) and no plug-in is asked.
struct ConfigRead {
  Config config;
  std::optional<Error> err;
};

// customer_facing applies the shadow-mode rule: every printing path passes
// true; the settings page passes false to show the stored policy.
ConfigRead resolvePrinterConfig(const Context& ctx, const ConfigDeps& deps, bool customer_facing);

// For printing paths that print with the defaults when a read fails.
Config printerConfig(const Context& ctx, const ConfigDeps& deps);
// For printing paths that refuse to print on a failed read.
ConfigRead printerConfigChecked(const Context& ctx, const ConfigDeps& deps);

}  // namespace cv::print
