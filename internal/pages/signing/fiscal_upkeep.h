#pragma once
// Checks around the signer: the one-time drop at start of the re-sign queue
// earlier versions kept, and whether a market that must sign has no working
// signing plug-in, or one that must switch tax rates no working tax plug-in
// (the settings page's notices).

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::signing {

// Empties "fiscal.pending_sign_retries" with a warning of what it held; its
// entries are never acted on (a declared sale stays declared). Logs, never fails.
void dropStaleFiscalSignRetryQueue(const Context& ctx, const Deps& deps);

// True in a market with the hard gate whose shop is the system of record
// when no active plug-in hooks "fiscal.sign.ask" or a broken one does.
Result<bool> missingFiscalSigner(const Context& ctx, const Deps& deps, std::string_view country);

// True in a market whose dine-in and takeaway rates a tax plug-in must switch
// when no active plug-in hooks "tax.rate.ask" or a broken one does.
Result<bool> missingTaxRateSwitcher(const Context& ctx, const Deps& deps, std::string_view country);

}  // namespace cv::pages::signing
