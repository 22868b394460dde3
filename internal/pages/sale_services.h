#pragma once
// What the sale side gives the families that ask for it beyond Deps: the
// order-status changes of this process, carried to the order boards' event
// streams and to the other tills. The start fills it once, before the first
// request it serves, and hands it to the route families and tasks that
// declare it (the order boards, the order-status sync route and its stream
// bridge); nothing here changes afterwards, and each part locks itself.

#include <memory>

namespace cv::pos {
class OrderStatusBroadcaster;
}

namespace cv::pages {

struct SaleServices {
  // The order-status changes of this process, carried to the boards' event
  // streams; closed when the services stop, which ends every stream. Absent
  // in tests that open no stream.
  std::shared_ptr<pos::OrderStatusBroadcaster> OrderStatus;
};

}  // namespace cv::pages
