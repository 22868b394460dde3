/*
 * Records how exchanges with the main till went and raises or resolves the matching problems in
 * the log. reportMainExchange splits the two cases: an answer is stamped and then clears the
 * earlier failures, while silence goes to the watch, which says whether to warn. The last contact
 * is kept in Deps for this process and in the settings store beyond it, and the link view reads
 * both. Store and audit failures are logged; only the refusal on a till that is no replica is
 * handed back.
 */
#include "internal/pages/main_till_contact.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/fleet/primary_watch.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/link_status.h"
#include "internal/pages/stored_setting.h"
#include "internal/settings/replica.h"
#include "internal/settings/store.h"
#include "internal/tilllink/client.h"

namespace cv::pages {

namespace {

constexpr std::string_view kContactProblem = "sync.main_till_contact";
constexpr std::string_view kRevokedProblem = "sync.link_pairing_revoked";
// A last good pull up to 5 min 30 s old still lets refreshLinkContact stamp a new contact.
constexpr auto kPullFresh = std::chrono::seconds(330);

std::string contactStamp(Time t) {
  // 10:00:05.7 is stored as 10:00:05Z. contactAfter cuts its instant the same way, so both sides
  // compare in whole seconds.
  return FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

void primaryContactOK(const Context& ctx, const Deps& deps) {
  if (deps.LinkClient) deps.LinkClient->PairingAccepted();
  if (deps.PrimaryWatch) deps.PrimaryWatch->ContactOK(ctx);
  // With nothing open the count is 0 and no line is logged, so a steady run of good contacts keeps
  // the log quiet.
  if (int n = logging::ResolveProblems(kContactProblem); n > 0) {
    logging::L().Infof("sync: main till reachable again — {} earlier main-till problem(s) resolved", n);
  }
  if (int n = logging::ResolveProblems(kRevokedProblem); n > 0) {
    logging::L().Infof("sync: this till's pairing is accepted again — {} earlier pairing-revoked problem(s) resolved",
                       n);
  }
}

void primaryContactFailed(const Context& ctx, const Deps& deps, std::string_view reason) {
  // Without a watch the failures are not counted, so each one takes this INFO path and no problem
  // is raised.
  if (!deps.PrimaryWatch || !deps.PrimaryWatch->ContactFailed(ctx)) {
    logging::L().Infof("sync pull: primary unreachable ({}) — will retry", reason);
    return;
  }
  std::string last = storedSettingTrimmed(ctx, deps, "sync.last_contact_at");
  logging::L().WarnProblemf(kContactProblem,
                            "sync: main till unreachable (last contact {}; {}) — this till keeps selling offline and is "
                            "looking for the main till on the network",
                            last.empty() ? "never" : last, reason);
}

void reportMainExchange(const Context& ctx, const Deps& deps, bool answered, std::string_view reason) {
  if (!answered) return primaryContactFailed(ctx, deps, reason);
  recordMainContact(ctx, deps, clock::Now());
  primaryContactOK(ctx, deps);
}

void primaryRelinked(const Context& ctx, const Deps& deps, std::string_view from, std::string_view to) {
  // Only the audit entry needs the database; whether it is skipped or fails, the link client still
  // redials below.
  if (deps.Db) {
    auto st = audit::AuditRepo().InsertAudit(ctx, *deps.Db,
                                             {.ActorID = "system",
                                              .EntityType = "till",
                                              .EntityID = storedSettingTrimmed(ctx, deps, "sync.till_id"),
                                              .Action = "primary_relinked",
                                              .CreatedAt = FormatRFC3339UTC(clock::Now())},
                                             {{"from", from}, {"to", to}});
    if (!st) logging::L().Warnf("sync: audit primary_relinked: {}", st.error());
  }
  if (deps.LinkClient) deps.LinkClient->Redial();
}

void linkPairingRevoked() {
  logging::L().WarnProblemf(kRevokedProblem,
                            "sync link: the main till no longer accepts this till's pairing — link stopped; this till "
                            "keeps selling offline until it is paired again");
}

void resolveReplicaSyncProblems() {
  int n = logging::ResolveProblemsWhere([](std::string_view key) {
    // The text after each colon varies, so those keys match by prefix. A new kind of sync problem
    // must be added here, or this call leaves it open.
    return key == kContactProblem || key == kRevokedProblem || key == "sync.push_sale_too_large" ||
           key.starts_with("plugin_sync.broken:") || key.starts_with("plugin_sync.install:") ||
           key.starts_with("plugin_sync.uninstall:");
  });
  if (n > 0) logging::L().Infof("sync: this till is no longer a replica — {} earlier sync problem(s) resolved", n);
}

std::string recordMainContact(const Context& ctx, const Deps& deps, Time t) {
  // Memory is set first and stands even when the write below fails; heardAfter prefers it to the
  // stored text.
  deps.SetMainContact(t);
  std::string text = contactStamp(t);
  if (deps.Settings) {
    if (auto st = deps.Settings->Set(ctx, "sync.last_contact_at", text); !st)
      logging::L().Warnf("till link: keep the last contact: {}", st.error());
  }
  return text;
}

void markLinkContact(const Context& ctx, const Deps& deps) { recordMainContact(ctx, deps, clock::Now()); }

Status recordMainContactIfReplica(const Context& ctx, const Deps& deps, Time t, std::string_view last_pull_ok) {
  if (deps.Settings) {
    auto st = deps.Settings->SetIfReplica(
        ctx, {{"sync.last_contact_at", contactStamp(t)}, {"sync.last_pull_ok_at", std::string(last_pull_ok)}});
    // This return comes before SetMainContact, so a till with no main till gets no contact in
    // memory either. Other write errors are only logged and the contact still counts in memory.
    if (!st && Is(st.error(), settings::ErrNotReplica)) return st;
    if (!st) logging::L().Warnf("sync pull: record main contact: {}", st.error());
  }
  deps.SetMainContact(t);
  return Ok();
}

void refreshLinkContact(const Context& ctx, const Deps& deps) {
  auto last = ParseRFC3339(storedSettingTrimmed(ctx, deps, "sync.last_pull_ok_at"));
  // A missing or unreadable stamp counts as stale. After a pull at 10:00:00 a call at 10:05:30
  // still stamps a contact, one at 10:05:31 does not.
  if (last && clock::Now() - last->time <= kPullFresh) markLinkContact(ctx, deps);
}

bool mainTillUnreachable(const Context& ctx, const Deps& deps) {
  std::string state = replicaLinkView(ctx, deps).State;
  // A till that must pair again locks as well, even if the main till still answers. The empty
  // state of a till with no main till gives false.
  return state == "unreachable" || state == "rejoin";
}

}  // namespace cv::pages
