#pragma once
// The channel order store's own pieces, shared by its files and its tests.

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace cv::channelorders
