// The directives whose payloads come with the cloud pushes: online-shop
// orders and guest orders. Until their decoders land they stay with the
// cloud, which delivers them again; nothing is answered for them.
#include "internal/cloud/agent/agent_internal.h"
#include "internal/logging/logger.h"

namespace cv::cloudsync {

namespace {
skipOnceLog& pendingLog() {
  static auto* f = new skipOnceLog();
  return *f;
}
}  // namespace

outcome applyChannelOrderDirective(const Context&, const directive&, const Hooks&) {
  return {"retry", "channel orders are not read on this till yet", ""};
}

void handleGuestOrder(const Context&, const config::Config&, db::DB&, const directive& d, const Hooks&) {
  if (pendingLog().first(d.ID)) {
    logging::L().Infof("cloudsync: directive {} (guest_order) left with the cloud: guest orders are not read on "
                       "this till yet",
                       d.ID);
  }
}

}  // namespace cv::cloudsync
