#pragma once
// How a basket or a held order claims and gives back a table, and the one
// list of tables with their state that screens show. A till that follows a
// main till will put its claims to the main till first; until that link
// exists every till claims in its own database, which is what a main or
// single till does anyway.

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/tables/tables_repo.h"

namespace cv {
class Context;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::checkout {


// Claims the table for this till: replaces this till's own earlier claim,
// lets the claim of a till silent for 120 s give way, refuses while another
// live till holds it. periodic marks a re-affirmation.
Result<bool> claimTableWriteThrough(const Context& ctx, const Deps& deps, std::string_view table_id, bool periodic);
// Drops this till's own claim (a failure is logged); an empty id does
// nothing. True only when a main till confirmed the release.
bool releaseTableClaimWriteThrough(const Context& ctx, const Deps& deps, std::string_view table_id);
// The tables with their state, another till's claim online when that till
// was seen since online_since.
Result<std::vector<tables::TableWithState>> tablesWithStateForDisplay(const Context& ctx, const Deps& deps,
                                                                       Time online_since);

}  // namespace cv::pages::checkout
