#pragma once
// What the cloud sync agent hands the till about the online shops: a new
// revision of a channel order, and the guest tables the check-in reports.
// Plain functions with the directive frame's shape; the agent's directive
// table binds them with the shared Deps.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/channelorders/channel_orders_repo.h"
#include "internal/tables/tables_repo.h"

namespace cv {
class Context;
}
namespace cv::pages {
struct Deps;
struct SaleServices;
}

namespace cv::pages::channelorders {

// Records one revision of a channel order (the agent decoded and checked
// the payload; the actor, the currency mismatch and the fallback location
// are decided here), logs what staff should look at, publishes
// "stock.adjusted" per stock movement on sale's payment bus and tells the
// other tills that stock changed. The text is the directive's result; an
// error asks the cloud to deliver it again. A revision already recorded
// changes nothing.
Result<std::string> cloudApplyChannelOrder(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                           ::cv::channelorders::ChannelOrderInput in);

// The label trimmed and cut to at most 64 bytes, never inside a character.
std::string clipGuestTableLabel(std::string_view label);

// The check-in report's "guest_tables": every enabled table's guest token
// and label, at most 500. Ok is false when the tables could not be read
// (the report then leaves the key out).
struct GuestTablesReport {
  std::vector<tables::GuestTable> Tables;
  bool Ok = false;
};
GuestTablesReport remoteGuestTablesReport(const Context& ctx, const Deps& deps);

}  // namespace cv::pages::channelorders
