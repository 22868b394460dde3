#pragma once
// How a basket or a held order claims and gives back a table, and the one
// list of tables with their state that screens show. A till that follows a
// main till puts its claims to the main till first (800 ms at most), which
// decides for the whole shop, and keeps a copy; with the main till away, or
// on a main or single till, the till claims in its own database.

#include <cstdint>
#include <span>
#include <string>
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
namespace cv::heldsales {
struct HeldSale;
}
namespace cv::tasks {
class Group;
}

namespace cv::pages::checkout {


// Claims the table for this till: replaces this till's own earlier claim,
// lets the claim of a till silent for 120 s give way, refuses while another
// live till holds it. periodic marks a re-affirmation.
Result<bool> claimTableWriteThrough(const Context& ctx, const Deps& deps, std::string_view table_id, bool periodic);
// Drops this till's own claim (a failure is logged); an empty id does
// nothing. True only when a main till confirmed the release.
bool releaseTableClaimWriteThrough(const Context& ctx, const Deps& deps, std::string_view table_id);
// At start: the main till forgets this till's claims but those on keep (the
// tables of its held orders). True when the main till answered.
bool releaseAllTableClaimsOnPrimary(const Context& ctx, const Deps& deps, std::span<const std::string> keep);
// The tables with their state, occupied also where the main till says so;
// another till's claim online when that till
// was seen since online_since.
Result<std::vector<::cv::tables::TableWithState>> tablesWithStateForDisplay(const Context& ctx, const Deps& deps,
                                                                       Time online_since);

// Claims the table of every held order that has one again (periodic), so
// the main till keeps them and hears from this till; a refusal is logged
// (verbose: as an error) and tried again at the next round.
void reaffirmHeldOrderTableClaims(const Context& ctx, const Deps& deps, std::span<const heldsales::HeldSale> held,
                                  std::string_view prefix, bool verbose);
// This till's own claims older than a round that neither an order of held
// (this till's own) nor the basket holds any more, given back: an order
// parked here and sold on another till leaves none behind.
void releaseStaleTableClaims(const Context& ctx, const Deps& deps, std::span<const heldsales::HeldSale> held);
// One pass of the re-affirm: the shop's list fetched (which drops the copies
// of orders sold elsewhere), then against this till's own held orders stale
// claims given back and every order's table claimed again. Another till's
// order, listed by the main till, neither is claimed here nor keeps a claim
// of this till.
void tableClaimReaffirmTick(const Context& ctx, const Deps& deps);
// Every 30 s on every till: the held orders' tables re-affirmed, quietly.
void StartTableClaimReaffirm(const Context& ctx, const Deps& deps, tasks::Group& wg);

// Whole minutes from since (RFC 3339, or the held sales' "YYYY-MM-DD
// HH:MM:SS" in UTC) to now; 0 for text in neither form or a time ahead.
int64_t elapsedMinutes(std::string_view since, Time now);

}  // namespace cv::pages::checkout
