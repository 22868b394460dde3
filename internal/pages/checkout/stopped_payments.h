#pragma once
// The payment methods whose plug-in the till is not running, as the cashier
// hears of them: the pay panel shows such a method as unavailable with why,
// and a tender or refund that met one says so in the plug-in's own words
// rather than as a declined card. Reads only; safe from any thread.

#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/pos/tender_errors.h"

namespace cv::pages {
struct Deps;
}

namespace cv::pages::checkout {

// Method id to the text that says why it cannot be used now ("Cardpay was
// stopped: it kept running too long"), in locale; empty when every payment
// plug-in runs or the registry cannot be read (then the tender says it).
std::map<std::string, std::string, std::less<>> stoppedPaymentMethods(const Context& ctx, const Deps& deps,
                                                                      std::string_view locale);

// The name of the payment plug-in, the one it last had here once it is
// uninstalled; the id when no name is known.
std::string paymentPluginName(const Context& ctx, const Deps& deps, std::string_view plugin_id);

// The refusal of a payment whose plug-in was not run: the method, the
// plug-in by its name and why, and that nothing was taken.
std::string paymentPluginStoppedText(const Context& ctx, const Deps& deps, std::string_view locale,
                                     const pos::paymentPluginStoppedError& e);

// The answer to the tender a basket is held on, pressed again: that the card
// may or may not be charged, and, where the leg's plug-in could not be asked
// (switched off, stopped, not loaded, gone), which plug-in, why, and how to
// go on.
std::string paymentOutcomeUnknownText(const Context& ctx, const Deps& deps, std::string_view locale,
                                      const pos::paymentOutcomeUnknownError& e);

}  // namespace cv::pages::checkout
