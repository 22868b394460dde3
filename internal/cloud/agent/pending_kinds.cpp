// The directives whose payloads come with the cloud pushes and the catalogue
// synchronisation: guest orders and catalogue pictures.
// Until their decoders land they stay with the cloud, which delivers them
// again; nothing is answered for them.
#include "internal/cloud/agent/agent_internal.h"
#include "internal/logging/logger.h"

namespace cv::cloudsync {

const Error ErrImageUnreachable("could not reach the cloud to download the image");

namespace {
skipOnceLog& pendingLog() {
  static auto* f = new skipOnceLog();
  return *f;
}
}  // namespace

outcome applyCatalogImageDirective(const Context&, const directive&, const Hooks&) {
  return {"retry", "catalogue pictures are not read on this till yet", ""};
}

void handleGuestOrder(const Context&, const config::Config&, db::DB&, const directive& d, const Hooks&) {
  if (pendingLog().first(d.ID)) {
    logging::L().Infof("cloudsync: directive {} (guest_order) left with the cloud: guest orders are not read on "
                       "this till yet",
                       d.ID);
  }
}

Result<std::string> fetchCatalogImage(const Context&, const config::Config&, const CatalogImageRef&) {
  return Fail(Error("this till cannot download images right now; save the image again to retry"));
}

}  // namespace cv::cloudsync
