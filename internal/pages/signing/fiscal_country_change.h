#pragma once
// The fiscal posture on a change of the shop's country. A signing device is
// proven for one market: the flags of the market the shop leaves are cleared
// (its configured and failing-since keys stored empty, the clearing of a
// configured device audited "tse_configured_changed"), and leaving a market
// whose device is configured is the owner's decision ("fiscal_tse_override").
// Callers run the authority check, then the clearing, then store the new
// "store.country"; an error of the clearing stops the change.

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::db {
class Querier;
}

namespace cv::pages::signing {

// Whether next names another country than current: both trimmed, letter case
// ignored; an empty next is no change.
bool countryChanging(std::string_view current, std::string_view next);
// Whether the current market's device is configured; a read error counts as
// configured, so an unreadable flag never lets the change through unasked.
bool signingDeviceConfigured(const Context& ctx, const Deps& deps);
// True when the change may go on; otherwise it has answered 403
// "fiscaldevice.error.owner_required_country_change".
bool requireFiscalAuthorityForCountryChange(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                            std::string_view next);
// Clears the leaving market's two keys; actor may be empty (a cloud
// directive). Nothing to do without a settings store or without a change.
// With q, everything is read and written through it (the caller's transaction).
Status clearFiscalStateForCountryChange(const Context& ctx, const Deps& deps, std::string_view actor,
                                        std::string_view next, db::Querier* q = nullptr);

}  // namespace cv::pages::signing
