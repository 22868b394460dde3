#include "internal/pages/main_till_contact.h"

#include <chrono>
#include <string>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/pages/deps.h"
#include "internal/pages/stored_setting.h"
#include "internal/settings/store.h"

namespace cv::pages {

namespace {

constexpr int kFailuresUnreachable = 3;
constexpr auto kContactFresh = std::chrono::seconds(90);

}  // namespace

void MainTillContact::ContactOK(Time now) {
  std::lock_guard lock(mu_);
  failures_ = 0;
  last_ = now;
}

void MainTillContact::ContactFailed() {
  std::lock_guard lock(mu_);
  ++failures_;
}

bool MainTillContact::Unreachable(Time now, std::string_view last_contact_text) const {
  std::lock_guard lock(mu_);
  if (failures_ >= kFailuresUnreachable) return true;
  if (failures_ == 0) return false;
  Time last = last_;
  if (last == Time{}) {
    auto parsed = ParseRFC3339(TrimSpace(last_contact_text));
    if (!parsed) return true;
    last = parsed->time;
  }
  return now - last >= kContactFresh;
}

void MainTillContact::ResetForTest() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  last_ = Time{};
}

MainTillContact& mainTillContact() {
  static MainTillContact* record = new MainTillContact();  // never destroyed: reported into until the end
  return *record;
}

bool mainTillUnreachable(const Context& ctx, const Deps& deps, const MainTillContact& contact) {
  if (deps.SyncPrimaryURL(ctx).empty()) return false;
  if (storedSettingTrimmed(ctx, deps, "sync.bearer").empty() || storedSettingTrimmed(ctx, deps, "sync.till_id").empty())
    return true;
  return contact.Unreachable(clock::Now(), storedSettingTrimmed(ctx, deps, "sync.last_contact_at"));
}

}  // namespace cv::pages
