#pragma once
// What the sale side gives the families that ask for it beyond Deps: the
// order-status changes of this process, carried to the order boards' event
// streams and to the other tills, the sale screen's tile grid, and the
// self-order table sessions' baskets. The start fills it once, before the
// first request it serves, and hands it to the route families and tasks that
// declare it (the order boards, the order-status sync route and its stream
// bridge; the sale screen, the self-order screens and the cloud directives;
// the settings, update, catalogue and import screens, the session sweep and
// the LAN sync pull, which reach the sessions' baskets with the others);
// nothing here changes afterwards, and each part locks itself.

#include <memory>

namespace cv::pos {
class OrderStatusBroadcaster;
class SessionBasketManager;
}  // namespace cv::pos
namespace cv::tilegrid {
class ButtonStore;
}

namespace cv::pages {

struct SaleServices {
  // The order-status changes of this process, carried to the boards' event
  // streams; closed when the services stop, which ends every stream. Absent
  // in tests that open no stream.
  std::shared_ptr<pos::OrderStatusBroadcaster> OrderStatus;
  // The sale screen's tile grid over Deps::Db, shared by the grid routes,
  // the self-order shop's grid, the cloud's layout directives and reports
  // and the sale engines' resolvers; absent in tests that build their own,
  // where each reads a store of its own over Db.
  std::shared_ptr<const tilegrid::ButtonStore> Buttons;
  // The baskets of self-order table sessions, configured like the kiosk
  // basket (Deps::KioskEngine); configuration, picture and abandoned-tender
  // changes reach them through it, and the checks for an open sale ask it.
  // Absent: no table sessions.
  std::shared_ptr<pos::SessionBasketManager> SelfOrderSessions;
};

}  // namespace cv::pages
