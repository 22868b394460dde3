#pragma once
// How contact with the main till has gone lately, as seen by a till that
// follows one. Every exchange with the main till reports here: an answer of
// any status is a contact, a request that got no answer is a failed one. The
// verdict locks the shop-wide editing controls while the main till is away.
// One record per process (a till follows one main till); the till link and
// the main-till watch, when they come, report into it too. Safe from any
// thread.

#include <mutex>
#include <string_view>

#include "internal/base/time.h"

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

class MainTillContact {
 public:
  void ContactOK(Time now);
  void ContactFailed();
  // Three failures in a row, or any failure with no contact in the last 90 s
  // (last_contact_text, RFC 3339, stands in when none was made since start).
  bool Unreachable(Time now, std::string_view last_contact_text) const;
  // Tests only: back to no exchange at all.
  void ResetForTest();

 private:
  mutable std::mutex mu_;
  int failures_ = 0;
  Time last_{};
};

// The process's record.
MainTillContact& mainTillContact();

// The test behind Deps::MainTillUnreachable: false on a till that follows no
// main till; true while the pairing is gone ("sync.bearer" or "sync.till_id"
// empty: it must join again) or the contact record says unreachable.
bool mainTillUnreachable(const Context& ctx, const Deps& deps, const MainTillContact& contact = mainTillContact());

}  // namespace cv::pages
