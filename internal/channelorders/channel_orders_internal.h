#pragma once
// The channel order store's own pieces, shared by its files and its tests.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::channelorders {

struct channelStatus {
  std::string status;
  int64_t rank = 0;
  bool operator==(const channelStatus&) const = default;
};

// The status and fulfilment rank an updated order records: fulfilment never
// goes back, a partial refund never lowers it, "cancelled" and "refunded"
// are final.
channelStatus nextChannelStatus(std::string_view stored, std::string_view incoming, int64_t stored_rank);

// Runs fn as one unit of tx: in its own transaction, the rollback of a
// failure takes everything back; in a caller's, a savepoint named name does,
// leaving the caller's transaction usable.
Status allOrNothing(const Context& ctx, db::TxScope& tx, std::string_view name, const std::function<Status()>& fn);

}  // namespace cv::channelorders
