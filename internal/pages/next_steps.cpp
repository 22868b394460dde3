/*
 * Keeps the state of the "Next steps" card and of the wait after joining a shop as short texts in
 * the settings store. Mark and defer write a prefix plus the catalogue master, promote swaps the
 * prefix, and the view reads it back. The join time is written once by markJoinedShop and then
 * judged by joinSyncPending against the current time, with no timer running.
 */
#include "internal/pages/next_steps.h"

#include <charconv>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

constexpr std::string_view kNextSteps = "cloudsync.next_steps";
constexpr std::string_view kJoinSince = "cloudsync.join_since";
constexpr auto kJoinWait = std::chrono::seconds(180);

// An unknown master is stored as empty, so the card text is then just "pending:" or "deferred:".
std::string normalMaster(std::string_view m) { return m == "till" || m == "cloud" || m == "adopting" ? std::string(m) : ""; }

// Without a settings store this does nothing, and a failed write is only logged, so callers get no
// sign of either.
void setLogged(const Context& ctx, const Deps& deps, std::string_view key, const std::string& value,
               std::string_view what) {
  if (!deps.Settings) return;
  if (auto st = deps.Settings->Set(ctx, key, value); !st) logging::L().Warnf("{}: {}", what, st.error());
}

}  // namespace

void markNextSteps(const Context& ctx, const Deps& deps, std::string_view master) {
  setLogged(ctx, deps, kNextSteps, "pending:" + normalMaster(master), "setup wizard: record the next steps card");
}

void deferNextSteps(const Context& ctx, const Deps& deps, std::string_view master) {
  setLogged(ctx, deps, kNextSteps, "deferred:" + normalMaster(master), "setup wizard: defer the next steps card");
}

void promoteDeferredNextSteps(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return;
  auto v = deps.Settings->Get(ctx, kNextSteps);
  if (!v) return logging::L().Warnf("settings pair: read the next steps card: {}", v.error());
  // Only a deferred card changes; one that is already pending or done stays as it is, so pairing
  // again does not bring back a finished card.
  if (!*v || !(*v)->starts_with("deferred:")) return;
  // 9 is the length of "deferred:", so "deferred:till" becomes "pending:till" and the master is
  // kept.
  setLogged(ctx, deps, kNextSteps, "pending:" + (*v)->substr(9), "settings pair: show the next steps card");
}

std::optional<nextStepsCard> nextStepsView(http::Request& r, const Deps& deps) {
  if (!deps.Settings || !canPerform(deps, r, "settings")) return std::nullopt;
  auto v = deps.Settings->Get(r.context(), kNextSteps);
  if (!v || !*v || !(*v)->starts_with("pending:")) return std::nullopt;
  // 8 is the length of "pending:". An empty or unknown master leaves TillMaster false.
  nextStepsCard card{.TillMaster = (*v)->substr(8) == "till"};
  // The master the cloud relays since the join knows better than the wizard did.
  if (auto relayed = deps.Settings->Get(r.context(), "entitlement.catalog_master");
      relayed && *relayed && !TrimSpace(**relayed).empty()) {
    card.TillMaster = **relayed != "cloud" && **relayed != "adopting";
  }
  return card;
}

void markJoinedShop(const Context& ctx, const Deps& deps) {
  // Whole seconds since the epoch, the same unit joinSyncPending subtracts.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count();
  setLogged(ctx, deps, kJoinSince, std::to_string(secs), "setup wizard: record the join time");
}

bool joinSyncPending(const Context& ctx, const Deps& deps, Time now) {
  if (!deps.Settings) return false;
  auto since = deps.Settings->Get(ctx, kJoinSince);
  if (!since || !*since) return false;
  std::string_view t = **since;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
  // The whole text must be one number: an empty text, "12x" or a value too large for 64 bits means
  // no wait.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - secs;
  // Joined at 1000, the wait still holds at 1180 and is over at 1181. A negative age, as after the
  // clock was set back, also ends it, so a join time in the future cannot keep the page waiting.
  if (age < 0 || age > kJoinWait.count()) return false;
  auto done = deps.Settings->Get(ctx, "cloudsync.catalog.first_pull_done");
  // Any non-empty value counts as done, and a failed read ends the wait too.
  if (!done || (*done && !(*done)->empty())) return false;
  auto master = deps.Settings->Get(ctx, "entitlement.catalog_master");
  if (!master || !*master || TrimSpace(**master).empty()) return true;  // unread or not relayed yet: keep waiting
  return **master == "cloud" || **master == "adopting";
}

}  // namespace cv::pages
