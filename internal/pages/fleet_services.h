#pragma once
// This till's ends of the links to the other tills and to paired devices,
// and the pairing and wake-up channels around them, for the families that
// ask for them: the till-link hub and the links of devices waiting for a
// pairing approval, the phones paired as card readers, the join offer's
// watch, the one-time join credentials, the pairing streams' signals, and the
// wakes of the LAN pull and the sales mirror's pull and nudge. The start
// fills it once, before the first request it serves, and hands it to the
// route families and tasks that declare it (the fleet screens, the
// replication, the card readers, the update screens' "update now", the cloud
// link); nothing here changes afterwards, and each part locks itself.

#include <memory>

#include "internal/pages/deps.h"

namespace cv::pairingpush {
class Broadcaster;
}
namespace cv::tilllink {
class Hub;
class PendingHub;
}  // namespace cv::tilllink
namespace cv::readerlink {
class ReaderHub;
}
namespace cv::fleet {
class enrolTokens;
class JoinWatch;
}  // namespace cv::fleet

namespace cv::pages {

struct FleetServices {
  // The main till's end of the till link; absent in tests that open no link.
  std::shared_ptr<tilllink::Hub> Link;
  // The links of devices waiting for a pairing approval; absent in tests that open no link.
  std::shared_ptr<tilllink::PendingHub> PendingLinks;
  // The links of phones paired as card readers, within Link's limit; absent
  // on a till that serves no reader links.
  std::shared_ptr<readerlink::ReaderHub> ReaderLinks;
  // The join offer's search on a stand-alone till; absent in tests of other screens.
  std::shared_ptr<::cv::fleet::JoinWatch> JoinWatch;
  // The one-time join credentials the enrolment and the pair approvals
  // share; the enrolment routes make their own while it is absent.
  std::shared_ptr<::cv::fleet::enrolTokens> EnrolTokens;
  // "Pairing changed" signals for the main till's pairing streams (room for
  // 16); closed when the services stop. Absent in tests that open no stream:
  // every user then skips it.
  std::shared_ptr<pairingpush::Broadcaster> PairingPush;
  // Wake the LAN pull, the sales mirror's pull and its nudge at once (the
  // main till's link messages, a stored sale); absent: each waits its period.
  std::shared_ptr<WakeChannel> SyncPullNow;
  std::shared_ptr<WakeChannel> SalesMirrorPullNow;
  std::shared_ptr<WakeChannel> SalesMirrorNudgeNow;
};

}  // namespace cv::pages
