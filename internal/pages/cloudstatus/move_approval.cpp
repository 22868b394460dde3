/*
 * Lets a person with the "settings" right approve or decline, on the main till, its pending move
 * to another shop. The notice and the chip point out a waiting move, the page shows it or says how
 * it ended, and the POST goes to decide(), which runs the cheap checks before it asks for a PIN
 * and audits a decision after it went through. Nothing is kept in memory here: pending and ended
 * moves come from enroll, and a move's wrong PINs are counted in the settings. Registering the
 * routes also hands enroll its two database hooks.
 */
#include "internal/pages/cloudstatus/move_approval.h"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/moves.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/fleet/tills_repo.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/netreach/netreach.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/device_services.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/till_role.h"
#include "internal/render/render.h"
#include "internal/reports/reports_repo.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/template/template.h"
#include "platform/template/value.h"

namespace cv::pages::cloudstatus {

namespace {

// The third wrong PIN locks: counts 1 and 2 show the prompt again, 3 ends the move.
constexpr int kLockAfter = 3;
constexpr size_t kMaxTypedName = 200;

std::string isolated(std::string_view s) { return "\u2068" + std::string(s) + "\u2069"; }

// Tests the form alone: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either case
// elsewhere. The version digits are not looked at.
bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// An empty primary address marks the main till. Without a configuration the answer is false, and
// callers rely on that before they dereference deps.Cfg.
bool mainTill(http::Request& r, const Deps& deps) { return deps.Cfg && deps.SyncPrimaryURL(r.context()).empty(); }

// Used both for the name the page shows and for the one a typed name is compared with, so the two
// agree. A move without a name uses the shop's id, which is then what has to be typed.
std::string targetName(const enroll::PendingMove& m) {
  std::string_view name = TrimSpace(m.TargetName);
  return std::string(name.empty() ? std::string_view(m.TargetStore) : name);
}

std::string localTime(std::string_view locale, Time t) {
  return l10n::FormatDateTime(l10n::ZonedTime::Local(t), locale);
}

// Gives the move while it is pending, and on the main till alone; an ended or unknown id gives
// nullopt.
std::optional<enroll::PendingMove> pendingMove(http::Request& r, const Deps& deps, std::string_view id) {
  if (!mainTill(r, deps)) return std::nullopt;
  for (auto& m : enroll::PendingMoves(*deps.Cfg)) {
    if (m.MoveID == id) return m;
  }
  return std::nullopt;
}

// The first header that is there and parses decides, HX-Current-URL before Referer, since htmx
// puts the page's address in it. "/?a=1" has the path "/" and counts as the sale screen;
// "/settings" doesn't, and Referer is then not asked.
bool fromSaleScreen(http::Request& r) {
  for (std::string_view header : {"HX-Current-URL", "Referer"}) {
    std::string_view v = r.header().Get(header);
    if (v.empty()) continue;
    auto u = boost::urls::parse_uri_reference(v);
    if (!u) continue;
    return u->path() == "/";
  }
  return false;
}

// Without a probe, or in a state other than kDown, the cloud counts as reachable and the call
// itself has to find out.
bool cloudKnownUnreachable(const DeviceServices& devices) {
  return devices.NetReach && devices.NetReach->Status() == netreach::State::kDown;
}

void writeHTML(http::ResponseWriter& w, int status, std::string_view html) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(html).Ignore("the client hung up; there is no one left to answer");
}

// Fills the first %s with the isolated argument. A text without %s ignores it, so callers may pass
// "" or a value the text has no place for.
std::string moveResultText(std::string_view locale, std::string_view key, std::string_view arg) {
  std::string text = l10n::T(locale, key).str();
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, isolated(arg));
  return text;
}

// Takes plain text and escapes it here, so names from the cloud come out as text; text escaped
// beforehand would show its entities.
std::string moveMsg(std::string_view text, bool error) {
  return fmt::format("<span{}>{} {}</span>", error ? " class=\"error\"" : "", error ? "❌" : "✅",
                     tmpl::HTMLEscapeString(text));
}

// For answers after which nothing is left to decide: besides the message, an out-of-band swap
// hides the page's buttons. Two keys count as success; the others, such as "settings.move.gone",
// get the error look.
std::string moveDone(std::string_view locale, std::string_view key, std::string_view arg = "") {
  const bool ok = key == "settings.move.done" || key == "settings.move.declined";
  return moveMsg(moveResultText(locale, key, arg), !ok) + "<div id=\"move-actions\" hx-swap-oob=\"true\" hidden></div>";
}

// The wrong PINs of a move so far, kept in the database under the move's id.
std::string wrongPINKey(std::string_view id) { return "cloudsync.move_wrong_pins." + std::string(id); }

int wrongPINs(const Context& ctx, const Deps& deps, std::string_view id) {
  auto v = deps.Settings ? deps.Settings->Get(ctx, wrongPINKey(id)) : Result<std::optional<std::string>>(std::nullopt);
  int n = 0;
  // An unreadable count stays 0.
  if (v && *v) (void)std::from_chars((*v)->data(), (*v)->data() + (*v)->size(), n);
  return n;
}

// Answers 200 with an empty body when there is nothing to tell. The first pending move goes before
// ended ones; of those, a cancelled, expired or locked one is told, but not a finished or declined
// one.
void notice(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  if (fromSaleScreen(r) || !canPerform(deps, r, "settings") || !mainTill(r, deps)) return w.WriteHeader(200);
  const std::string locale = l10n::RequestLocale(r);
  tmpl::Map data;
  if (auto pending = enroll::PendingMoves(*deps.Cfg); !pending.empty()) {
    const auto& m = pending.front();
    // State and id together, so one move gets a new fingerprint when it passes from pending to,
    // say, expired.
    data = {{"Fingerprint", tmpl::Value("pending:" + m.MoveID)},
            {"Text", tmpl::Value(l10n::Tf(locale, "settings.move.notice_pending", isolated(targetName(m)),
                                          isolated(localTime(locale, m.ExpiresAt))))},
            {"Href", tmpl::Value("/settings/cloud/move/" + m.MoveID)}};
  } else {
    for (const auto& e : enroll::EndedMoves()) {
      if (e.Status != "cancelled" && e.Status != "expired" && e.Status != "locked") continue;
      std::string name(TrimSpace(e.TargetName));
      data = {{"Fingerprint", tmpl::Value(e.Status + ":" + e.MoveID)},
              {"Text", tmpl::Value(l10n::Tf(locale, "settings.move.notice_" + e.Status, isolated(name.empty() ? "—" : name)))},
              {"Href", tmpl::Value(std::string())}};
      break;
    }
  }
  if (data.empty()) return w.WriteHeader(200);
  render::RenderPartial("ui/partials/move_approval_notice.html", tmpl::Value(std::move(data)))(w, r);
}

// Unlike the notice, it also shows to people without the right, who get an empty id and canManage
// false.
void chip(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  if (!mainTill(r, deps)) return w.WriteHeader(200);
  const Time now = clock::Now();
  for (const auto& m : enroll::PendingMoves(*deps.Cfg)) {
    // A move still listed after its time is passed over; the exact moment of expiry counts as
    // expired.
    if (m.ExpiresAt <= now) continue;
    const bool manage = canPerform(deps, r, "settings");
    return render::RenderPartial("ui/partials/move_pending_chip.html",
                                 tmpl::Value(tmpl::Map{{"canManage", tmpl::Value(manage)},
                                                       {"moveID", tmpl::Value(manage ? m.MoveID : "")}}))(w, r);
  }
  w.WriteHeader(200);
}

// Says how a move that is no longer pending ended. Some states share a text: "unavailable" reads
// like "failed", "moved" like "done". An id not among the ended moves, or a state not in the
// table, gets the general text.
std::string goneText(std::string_view locale, std::string_view id) {
  static const std::pair<std::string_view, std::string_view> kEnded[] = {
      {"done", "settings.move.result_done"},         {"moved", "settings.move.result_done"},
      {"failed", "settings.move.result_failed"},     {"unavailable", "settings.move.result_failed"},
      {"locked", "settings.move.locked"},            {"expired", "settings.move.result_expired"},
      {"declined", "settings.move.declined"},        {"cancelled", "settings.move.result_cancelled"}};
  for (const auto& e : enroll::EndedMoves()) {
    if (e.MoveID != id) continue;
    for (auto [status, key] : kEnded) {
      std::string name(TrimSpace(e.TargetName));
      if (status == e.Status) return moveResultText(locale, key, name.empty() ? "—" : name);
    }
  }
  return l10n::T(locale, "settings.move.gone").str();
}

// One address serves both states: with a pending move the template gets Move and Offline,
// otherwise Gone, so an old link still explains itself. A malformed id is not looked up and ends
// in Gone too.
void page(http::ResponseWriter& w, http::Request& r, const Deps& deps, const DeviceServices& devices) {
  if (!requirePage(deps, w, r, "settings")) return;
  const std::string locale = l10n::ResolveLocale(w, r);
  const std::string id(r.PathValue("id"));
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.move_till").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)}};
  if (auto m = isUUID(id) ? pendingMove(r, deps, id) : std::nullopt) {
    std::string from = shopNameOrEmpty(r.context(), deps);
    if (from.empty() && deps.Cfg && !config::IsPlaceholderStoreName(TrimSpace(deps.Cfg->StoreName))) {
      from = std::string(TrimSpace(deps.Cfg->StoreName));
    }
    data["Move"] = tmpl::Value(tmpl::Map{{"ID", tmpl::Value(m->MoveID)},
                                         {"From", tmpl::Value(from.empty() ? m->SourceStore : from)},
                                         {"Into", tmpl::Value(targetName(*m))},
                                         {"Expires", tmpl::Value(localTime(locale, m->ExpiresAt))}});
    data["Offline"] = tmpl::Value(cloudKnownUnreachable(devices));
  } else {
    data["Gone"] = tmpl::Value(goneText(locale, id));
  }
  renderShellPage(w, r, "ui/pages/move_approval.html", tmpl::Value(std::move(data)));
}

void audit(http::Request& r, const Deps& deps, const elevationCheck& check, std::string_view id,
           std::string_view action, const nlohmann::json& details) {
  settingsAudit(r, deps, check, "cloud", id, action, details);
}

// The order matters: the right, the form, a move still pending, the name's match and the
// connection are checked before the PIN, so a request that would fail on them neither asks for one
// nor counts a wrong one towards the lock.
void decide(http::ResponseWriter& w, http::Request& r, const Deps& deps, const DeviceServices& devices) {
  const std::string locale = l10n::RequestLocale(r);
  auto error = [&](std::string_view key, int status = 200) {
    writeHTML(w, status, moveMsg(moveResultText(locale, key, ""), true));
  };
  if (!canPerform(deps, r, "settings")) return error("common.error.manager_or_admin_required", 403);
  const std::string id(r.PathValue("id"));
  const std::string decision = formField(r, "decision");
  if (!isUUID(id) || (decision != "approve" && decision != "decline")) return error("settings.move.gone", 400);
  const std::string typed = formField(r, "target_name");
  // A typed name is compared, never stored; one that is no name is refused before any PIN is asked.
  if (typed.size() > kMaxTypedName || std::any_of(typed.begin(), typed.end(), [](unsigned char c) {
        // The parameter is unsigned so that the bytes of UTF-8 letters, 0x80 and up, pass; as
        // signed chars they would be negative and so below 0x20.
        return c < 0x20 || c == 0x7f;
      })) {
    return error("settings.move.name_mismatch", 400);
  }
  auto m = pendingMove(r, deps, id);
  if (!m) return writeHTML(w, 200, moveDone(locale, "settings.move.gone"));
  // Declining skips the comparison, so it goes through with an empty name.
  if (decision == "approve" && !fleet::SameTillName(typed, targetName(*m))) return error("settings.move.name_mismatch");
  if (cloudKnownUnreachable(devices)) return error("settings.move.offline");

  elevationCheck check = checkStepUp(deps, r, "settings", formField(r, kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    // Of the refusals, ErrInvalidPIN alone counts towards the lock; the others lead straight to
    // the prompt.
    if (check.Err && Is(*check.Err, auth::ErrInvalidPIN)) {
      const int wrong = wrongPINs(r.context(), deps, id) + 1;
      if (deps.Settings) {
        if (auto st = deps.Settings->Set(r.context(), wrongPINKey(id), std::to_string(wrong)); !st) {
          logging::L().Warnf("cloud move: count a wrong PIN: {}", st.error());
        }
      }
      if (wrong >= kLockAfter) {
        enroll::DBSettings s(*deps.Db);
        enroll::LockMove(Context(), *deps.Cfg, s, id);  // not cut short by a browser that goes away
        // The check at hand is a refusal and a wrong PIN names nobody, so the row gets a check of
        // its own with the signed-in person as actor.
        audit(r, deps, {.Outcome = elevationOutcome::kAllowed, .ActorID = settingsActorID(r)}, id, "move_locked",
              {{"target_store", m->TargetStore}});
        return writeHTML(w, 200, moveDone(locale, "settings.move.locked"));
      }
    }
    // The retry repeats the whole request, so it needs the decision and the typed name again to
    // pass the same checks.
    const elevationHiddenField hidden[] = {{"decision", decision}, {"target_name", typed}};
    return renderElevationPrompt(w, r, "/api/cloud/move/" + id, "#move-msg",
                                 l10n::T(locale, decision == "approve" ? "settings.move.summary_approve"
                                                                       : "settings.move.summary_decline")
                                     .str(),
                                 hidden, check);
  }
  enroll::DBSettings s(*deps.Db);
  enroll::MoveDecision d = enroll::DecideMove(r.context(), *deps.Cfg, s, id, decision);
  if (d.Err) {
    auto [key, finishing] = moveDecisionErrorKey(*d.Err);
    std::string when;
    if (const auto* refused = As<enroll::MoveRefusedError>(*d.Err); refused && !refused->UsableFrom.empty()) {
      auto t = ParseRFC3339(refused->UsableFrom);
      when = t ? localTime(locale, t->time) : refused->UsableFrom;
    }
    // Finishing errors take the buttons away; after the others they stay, so the decision can be
    // sent again.
    if (finishing) return writeHTML(w, 200, moveDone(locale, key, when));
    return writeHTML(w, 200, moveMsg(moveResultText(locale, key, when), true));
  }
  if (decision == "decline") {
    audit(r, deps, check, id, "move_declined", {{"target_store", m->TargetStore}});
    return writeHTML(w, 200, moveDone(locale, "settings.move.declined"));
  }
  audit(r, deps, check, id, "move_approved", {{"target_store", m->TargetStore}, {"from_store", m->SourceStore}});
  if (deps.CloudSyncNow) (void)deps.CloudSyncNow->TrySend();  // false when a wake is pending already
  writeHTML(w, 200, moveDone(locale, "settings.move.done", d.TargetName));
}

}  // namespace

// The bool says whether the move is over, so that no further answer makes sense. Known errors are
// compared first, then the cloud's code: "move_expired" gives result_expired and true,
// "approval_invalid" gives result_invalid and false. What matches nothing is logged and stays open
// for another try.
std::pair<std::string, bool> moveDecisionErrorKey(const Error& err) {
  if (Is(err, enroll::ErrCloudUnreachable)) return {"settings.move.offline", false};
  if (Is(err, enroll::ErrNoPendingMove) || Is(err, enroll::ErrMoveMismatch)) return {"settings.move.gone", true};
  if (Is(err, enroll::ErrNoApprovalKey)) return {"settings.move.result_key", false};
  if (Is(err, enroll::ErrAttemptNotStarted)) return {"settings.enrol.busy", false};
  if (Is(err, enroll::ErrMoveLocked)) return {"settings.move.locked", true};
  if (Is(err, enroll::ErrMoveExpired)) return {"settings.move.result_expired", true};
  if (const auto* refused = As<enroll::MoveRefusedError>(err)) {
    static const std::tuple<std::string_view, std::string_view, bool> kCodes[] = {
        {"move_done", "settings.move.result_done", true},
        {"move_failed", "settings.move.result_failed", true},
        {"move_expired", "settings.move.result_expired", true},
        {"move_declined", "settings.move.declined", true},
        {"move_cancelled", "settings.move.result_cancelled", true},
        {"move_unavailable", "settings.move.result_failed", true},
        {"approval_invalid", "settings.move.result_invalid", false},
        {"move_unauthorized", "settings.move.result_invalid", false},
        {"move_key_missing", "settings.move.result_key", false},
        {"move_key_conflict", "settings.move.result_key", false}};
    for (auto [code, key, finishing] : kCodes) {
      if (refused->Code == code) return {std::string(key), finishing};
    }
    // Not in the table because its text depends on UsableFrom: with a time the quarantine text is
    // chosen, without one the plain key text.
    if (refused->Code == "move_key_quarantined") {
      return {refused->UsableFrom.empty() ? "settings.move.result_key" : "settings.move.result_quarantined", false};
    }
  }
  logging::L().Warnf("cloud move decision failed: {}", err);
  return {"settings.move.result_error", false};
}

// The routes hold deps and devices by reference, so both must outlive the router.
void registerMoveApproval(auth::Router& router, const Deps& deps, const DeviceServices& devices) {
  if (deps.Db) {
    // The hooks take the bare pointer and don't keep the database alive, so they have to be
    // replaced before it goes.
    db::DB* database = deps.Db.get();
    enroll::SetMoveHooks(
        [database](const Context& ctx) { return reports::ReportsRepo().HasTradingHistory(ctx, *database); },
        [database](const Context& ctx) { return reports::ReportsRepo().ResetSalesAggregateUploads(ctx, *database); });
  }
  router.Handle(
      "GET /ui/move-approval-notice", [&deps](http::ResponseWriter& w, http::Request& r) { notice(w, r, deps); },
      {.background = true});
  router.Handle(
      "GET /ui/move-pending-chip", [&deps](http::ResponseWriter& w, http::Request& r) { chip(w, r, deps); },
      {.background = true, .board = auth::Board::kFragment});
  // The route itself asks for a signed-in person; the "settings" right is checked inside page(),
  // as decide() does for the POST.
  router.Handle(
      "GET /settings/cloud/move/{id}",
      [&deps, &devices](http::ResponseWriter& w, http::Request& r) { page(w, r, deps, devices); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/cloud/move/{id}",
      [&deps, &devices](http::ResponseWriter& w, http::Request& r) { decide(w, r, deps, devices); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::cloudstatus
