// The update routes: check, install, status, the incoming release notes, an
// Android till's authorisation, the nightly schedule, and the main till's
// "update now" for one linked till.
#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/fleet/tills_repo.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/release_notes.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/update_answers.h"
#include "internal/pages/updatescreens/routes.h"
#include "internal/pages/updatescreens/update_logic.h"
#include "internal/releasenotes/releasenotes.h"
#include "internal/render/render.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/settings/store.h"
#include "internal/tilllink/envelope.h"
#include "internal/tilllink/hub.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::updatescreens {

namespace {

// Headers go in before WriteHeader, which sends them off with the status. The added newline is
// part of the answer: a refusal's body reads "manager only\n", and callers pass their text without
// it.
void plain(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n").Ignore("the client hung up; there is no one left to answer");
}

// The status is fixed at 200, so even a failed check arrives as a normal fragment. htmx by default
// swaps in only successful answers, and the message has to reach the page.
void fragment(http::ResponseWriter& w, const std::string& html) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(html).Ignore("the client hung up; there is no one left to answer");
}

// Translates first and escapes after, so the result fits both element text and a double-quoted
// attribute. An apostrophe in a translation comes out as &#39;.
std::string esc(std::string_view locale, std::string_view key) { return EscapeHTML(l10n::T(locale, key).str()); }

// The six update routes first: a store build has none, and a caller without
// the right gets plain "manager only".
bool refused(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool need_manager = true) {
  // True means an answer has already been written, so the caller must return at once and write
  // nothing more. refuseInAppUpdate runs ahead of the permission check, which makes its answer the
  // same for a cashier and a manager.
  if (refuseInAppUpdate(w, r)) return true;
  if (need_manager && !canPerform(deps, r, "plugin_management")) {
    plain(w, 403, "manager only");
    return true;
  }
  return false;
}

// Runs the gates from cheapest to dearest: right, open sale, support, release check, install. Each
// refusal returns before the next step starts, so nothing is fetched or replaced while a sale is
// open.
void apply(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  if (refused(w, r, deps)) return;
  std::string locale = l10n::RequestLocale(r);
  const UpdateOps& ops = updateOps();
  if (autoUpdateBusy(deps, sale)) {
    return respondUpdateApplyError(w, r, 409, "settings.update.error.sale_open", "update_apply", {});
  }
  if (!ops.supported()) {
    return respondUpdateApplyError(w, r, 400, updateApplyErrorKey(selfupdate::ErrUnsupported), "update_apply",
                                   selfupdate::ErrUnsupported);
  }
  // Asks for a fresh check instead of the remembered status, so the install decision and the
  // version named in the answer come from the same result.
  updates::Status st = ops.check_now(r.context());
  if (st.Available) {
    auto done = ops.apply(r.context());
    if (done) return respondUpdateApplyInstalled(w, locale, st.Latest);
    // The installer can find that the release is no longer newer although the check offered it.
    // That is no failure to the user, so it drops through to the "already current" answer below
    // with status 200.
    if (!updateApplyAlreadyCurrent(done.error())) {
      // 502 is the default for a failed install. An install already running gives 409, and a disk
      // without room replaces either with 507.
      int status = followErrorCode(done.error()) == "busy" ? 409 : 502;
      if (Is(done.error(), selfupdate::ErrNoRoomForUpdate)) status = 507;
      return respondUpdateApplyFailure(w, r, status, "update_apply", done.error());
    }
  }
  // Reached in two ways: the check offered nothing, or the installer reported that this till is
  // already current.
  respondUpdateApplyCurrent(w, locale);
}

void status(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (refused(w, r, deps)) return;
  selfupdate::UpdateStatus st = selfupdate::CurrentStatus();
  nlohmann::json j = {{"data",
                       {{"running_version", st.Running},
                        {"installed_version", st.Installed},
                        {"restart_pending", st.RestartPending}}},
                      {"error", nullptr}};
  w.header().Set("Content-Type", "application/json");
  // The versions and the pending restart change while the page stays the same, so a cached copy
  // could show the state from before an install.
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(j.dump() + "\n").Ignore("the client hung up; there is no one left to answer");
}

// Decides whether the signed-in session can stand in for a PIN. It fails closed: no settings store
// or a failed read gives false. A missing display.mode counts as an ordinary till, while
// "self_order", also with blanks around it, refuses, because whoever stands at a kiosk need not be
// the manager who signed it in.
bool androidUpdateSessionAuthorizes(const Deps& deps, http::Request& r) {
  if (!canPerform(deps, r, "plugin_management") || !deps.Settings) return false;
  auto mode = deps.Settings->Get(r.context(), "display.mode");
  // Two layers are unwrapped here: the outer one says whether the read worked, the inner one
  // whether a value is stored. Both must be tested before the text is touched.
  return mode && (!*mode || TrimSpace(**mode) != "self_order");
}

// Records who allowed the install and how ("pin" or "session"). A failed insert is logged and not
// returned, so it does not withdraw the permission. Without a database no row is written.
void writeAuthorized(const Deps& deps, http::Request& r, std::string_view actor, std::string_view via) {
  if (!deps.Db) return;
  std::string at = FormatRFC3339UTC(clock::Now());
  auto st = audit::AuditRepo().InsertAudit(r.context(), *deps.Db,
                                           {.ActorID = actor, .EntityType = "update", .EntityID = "android",
                                            .Action = "update_authorized", .CreatedAt = at},
                                           nlohmann::json{{"via", via}});
  if (!st) logging::L().Errorf("[update_android_install] audit update_authorized: {}", st.error());
}

// Installs nothing itself: it decides whether the device may go ahead, records that, and answers.
// A typed PIN or a manager's session can authorise it.
void androidInstall(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  // The manager check is switched off because a cashier may call this with a manager's PIN. The
  // right is settled further down instead.
  if (refused(w, r, deps, false)) return;
  constexpr std::string_view kTag = "update_android_install";
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  // Trimming turns a PIN of blanks only into no PIN, which leaves the decision to the session.
  std::string pin(TrimSpace(r.form().Get("manager_pin")));
  std::string locale = l10n::RequestLocale(r);
  // With neither a PIN nor a fitting session the answer is already certain, so it is given before
  // the busy test and the release check. A typed PIN is not verified yet at this point.
  if (pin.empty() && !androidUpdateSessionAuthorizes(deps, r)) {
    return respondUpdateApplyError(w, r, 403, "settings.update.android.pin_needed", kTag, {});
  }
  if (autoUpdateBusy(deps, sale)) return respondUpdateApplyError(w, r, 409, "settings.update.android.busy", kTag, {});
  if (!updateOps().check_now(r.context()).Available) return respondUpdateApplyCurrent(w, locale);
  // Shared end of both ways in. The audit row is attempted before the answer goes out, so the
  // record does not depend on the client still listening.
  auto authorized = [&](std::string_view actor, std::string_view via) {
    writeAuthorized(deps, r, actor, via);
    respondUpdateApply(w, 200, true, l10n::T(locale, "settings.update.android.authorized").str());
  };
  // A typed PIN decides alone. If it is wrong the request is refused, even when the session
  // belongs to a manager; there is no fall back to the session.
  if (!pin.empty() && deps.AuthSvc) {
    auto mgr = deps.AuthSvc->AuthorizeManager(r.context(), pin);
    if (!mgr) {
      // Too many attempts gets its own 429 and the "locked" text, since typing the PIN again would
      // not help then.
      if (Is(mgr.error(), auth::ErrTooManyAttempts)) return respondUpdateApplyError(w, r, 429, "auth.error.locked", kTag, mgr.error());
      return respondUpdateApplyError(w, r, 403, "settings.update.android.pin_needed", kTag, mgr.error());
    }
    return authorized(mgr->ID, "pin");
  }
  // The session is asked a second time because the release check lies between. If the right or the
  // display mode changed meanwhile, the request ends in the refusal below.
  if (pin.empty() && androidUpdateSessionAuthorizes(deps, r)) {
    std::string id = signedInID(r);
    return authorized(id.empty() ? "system" : id, "session");
  }
  // Also the end for a typed PIN when there is no AuthSvc to verify it: the PIN is not accepted
  // unverified.
  respondUpdateApplyError(w, r, 403, "settings.update.android.pin_needed", kTag, {});
}

// Reads the remembered status through current() and not check_now(), so showing the notes starts
// no new release check. With nothing on offer the fragment is empty and the page shows nothing.
void notes(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (refused(w, r, deps)) return;
  w.header().Set("Cache-Control", "no-store");
  updates::Status st = updateOps().current();
  if (!st.Available) return fragment(w, "");
  std::string locale = l10n::RequestLocale(r);
  tmpl::List rows;
  std::string release_url;
  auto got = updates::IncomingNotes(r.context(), st, locale, updateOps().running());
  if (!got) {
    logging::L().Debugf("update notes: {}", got.error());
    if (selfupdate::DownloadLinkActionableNow() && st.URL.starts_with("https://")) release_url = st.URL;
  } else {
    for (auto& v : releaseNoteViews(*got, locale)) {
      rows.push_back(tmpl::Map{{"Version", tmpl::Value(v.Version)},
                               {"DateText", tmpl::Value(v.DateText)},
                               {"HTML", tmpl::Value(tmpl::HTML{v.HTML})},
                               {"Translated", tmpl::Value(v.Translated)}});
    }
  }
  render::RenderPartial("ui/partials/update_incoming_notes.html",
                        tmpl::Map{{"Notes", tmpl::Value(std::move(rows))}, {"ReleaseURL", tmpl::Value(release_url)}})(w, r);
}

// Picks one of five answers in order: check failed, up to date, install button, automatic updates
// blocked, or no in-app update here. The order matters, since each later branch relies on the
// earlier ones having returned.
void check(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (refused(w, r, deps)) return;
  std::string locale = l10n::RequestLocale(r);
  const UpdateOps& ops = updateOps();
  updates::Status st = ops.check_now(r.context());
  // An empty Latest means no version is known, which is different from "nothing newer". It must be
  // tested first, or a failed check would be shown as up to date.
  if (st.Latest.empty()) {
    const char* key =
        st.Problem == updates::kPlainHTTPRefused ? "settings.update.error.plain_http_refused" : "settings.update.check_failed";
    return fragment(w, "<span>✗ " + esc(locale, key) + "</span>");
  }
  if (!st.Available) {
    return fragment(w, "<span>✓ " + esc(locale, "settings.update.up_to_date") + " <bdi>(v" + EscapeHTML(ops.running()) +
                           ")</bdi></span>");
  }
  // The version text comes from the release service, so it is escaped before it enters the markup:
  // 0.36.4<b> becomes 0.36.4&lt;b&gt;.
  std::string v = EscapeHTML(st.Latest);
  if (ops.supported()) {
    // This till can install, so an earlier "automatic update is stuck" mark no longer holds and is
    // cleared.
    updates::SetAutoUpdateStuck(false);
    std::string now = esc(locale, "status.update_now");
    // The button posts to the apply route with hx-swap "none" because that route answers JSON,
    // which must not be put into the page as markup.
    return fragment(w, "<span>⬆ v" + v + " — </span><button type=\"button\" class=\"btn primary\" hx-post=\"/api/update/apply\" "
                       "hx-swap=\"none\" hx-confirm=\"" + esc(locale, "settings.update.apply_confirm") +
                       "\" data-confirm-ok=\"" + now + "\" data-confirm-cancel=\"" + esc(locale, "common.cancel") +
                       "\" data-confirm-tone=\"neutral\" data-testid=\"update-apply\">" + now +
                       "</button>");
  }
  auto get = settingsReader(r.context(), deps);
  // The stuck mark needs all of these: a release build on Linux, the schedule on, no primary till
  // set, and a program folder that can't be written. The folder is asked about last, so it is
  // probed only when the rest holds. Otherwise the general "not available" text follows.
  if (ops.running() != "dev" && ops.os() == "linux" && autoUpdateSchedule(get).first && get("sync.primary_url").empty() &&
      ops.linux_unwritable()) {
    updates::SetAutoUpdateStuck(true);
    return fragment(w, "<span>⬆ " + esc(locale, "status.update_available") + " v" + v + " — " +
                           esc(locale, "settings.update.auto_blocked") + "</span>");
  }
  fragment(w, updateUnavailableHTML(locale, st.Latest, ops.os()));
}

// Validates the whole form before it saves anything, so a bad fleet_follow also leaves the stored
// time and tick as they were.
void schedule(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (refused(w, r, deps)) return;
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  const auto& form = r.form();
  std::string time(TrimSpace(form.Get("time")));
  std::string_view enabled = form.Get("enabled");
  // A browser leaves an unticked checkbox out of the form, so a missing field reads as off.
  bool ticked = enabled == "on" || enabled == "1";
  // The time may be empty only while the box is unticked. A time that is filled in must be valid
  // even then: "3:00" is refused either way.
  if ((ticked || !time.empty()) && !validHHMM(time)) return plain(w, 400, "time must be HH:MM");
  // On is stored as an empty value and off as "false", because a till with nothing stored counts
  // as on.
  std::map<std::string, std::string> values{{"update.auto_enabled", ticked ? "" : "false"}, {"update.auto_time", time}};
  // A form without this field leaves the stored policy alone. When the field is present, "nightly"
  // is stored as such, while "next_idle" and an empty value are both stored as empty, the default.
  if (form.Has("fleet_follow")) {
    std::string follow(TrimSpace(form.Get("fleet_follow")));
    if (!follow.empty() && follow != "next_idle" && follow != "nightly") {
      return plain(w, 400, "fleet_follow must be next_idle or nightly");
    }
    values["update.fleet_follow"] = follow == "nightly" ? "nightly" : "";
  }
  std::string actor = signedInID(r);
  // The outcome is set to allowed outright because refused() has already checked the right above.
  // The actor falls back to "system" when no signed-in id is known.
  elevationCheck who{.Outcome = elevationOutcome::kAllowed, .ActorID = actor.empty() ? "system" : actor};
  if (auto st = saveShopSettings(r.context(), deps, values, who); !st) {
    // True means the sync error has been answered, so a second answer must not follow.
    if (respondSettingsSyncError(w, r, st.error())) return;
    return LogAndLocalizedError(w, r, 500, "settings.error.save_failed", "update_schedule_save", st.error());
  }
  w.WriteHeader(204);
}

// Asks a linked till to move to the version this main till runs. It needs the sync_management
// right, not the plugin_management right of the other routes.
void updateNow(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links) {
  if (!canPerform(deps, r, "sync_management")) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  // A till with a primary address follows another one, so only a till where it is empty may send
  // the request.
  if (!deps.SyncPrimaryURL(r.context()).empty()) return plain(w, 409, "update a till from the main till");
  std::string id(r.PathValue("id"));
  if (!deps.Db) return LogAndLocalizedError(w, r, 500, "sync.error.server", "till_update_now", Error("no database"));
  auto till = fleet::TillsRepo().RoleByID(r.context(), *deps.Db, id);
  if (!till) return LogAndLocalizedError(w, r, 500, "sync.error.server", "till_update_now", till.error());
  if (!till->found) return plain(w, 404, "till not found");
  std::string locale = l10n::RequestLocale(r);
  // The target is this till's own running version, not the newest release. A main till on 0.36.3
  // asks for 0.36.3 even when 0.36.4 is out.
  std::string target = updateOps().running();
  // A build without a release version has no release the other till could fetch, so it is refused
  // before the link is used.
  if (!updates::IsReleaseVersion(target)) return render::RefuseText(w, l10n::T(locale, "tills.update_now.dev_build").str(), 409);
  // No link object at all and a till that is not connected get the same 409 text, as the user sees
  // the same situation in both.
  if (!links.Link) return render::RefuseText(w, l10n::T(locale, "tills.update_now.not_linked").str(), 409);
  if (auto st = links.Link->RequestUpdate(id, target); !st) {
    if (Is(st.error(), tilllink::ErrNotLinked)) {
      return render::RefuseText(w, l10n::T(locale, "tills.update_now.not_linked").str(), 409);
    }
    return LogAndLocalizedError(w, r, 500, "sync.error.server", "till_update_now", st.error());
  }
  std::string actor = signedInID(r);
  // Written only after the link accepted the request, so a row stands for a request that was
  // really made. If the insert fails it is logged and the answer stays 200, because the request
  // can't be taken back.
  auto audited = audit::AuditRepo().InsertAudit(
      r.context(), *deps.Db,
      {.ActorID = actor.empty() ? "system" : actor, .EntityType = "till", .EntityID = id, .Action = "update_requested",
       .CreatedAt = FormatRFC3339UTC(clock::Now())},
      nlohmann::json{{"target", target}});
  if (!audited) logging::L().Errorf("till update-now: audit update_requested for {} failed: {}", id, audited.error());
  nlohmann::json j = {{"data", {{"till_id", id}, {"target", target}}}, {"error", nullptr}};
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(j.dump() + "\n").Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

// The handlers keep references to deps and sale, not copies, so both must outlive the router.
void registerUpdateAPI(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  auto bind = [&deps](void (*fn)(http::ResponseWriter&, http::Request&, const Deps&)) {
    return [fn, &deps](http::ResponseWriter& w, http::Request& r) { fn(w, r, deps); };
  };
  // The installs wait while a basket, a table session's among them, has lines.
  auto bindSale = [&deps, &sale](void (*fn)(http::ResponseWriter&, http::Request&, const Deps&, const SaleServices&)) {
    return [fn, &deps, &sale](http::ResponseWriter& w, http::Request& r) { fn(w, r, deps, sale); };
  };
  // The router only demands a signed-in user. The finer right is checked inside each handler,
  // which is what lets a cashier reach the Android route with a manager's PIN.
  router.Handle("POST /api/update/apply", bindSale(apply), auth::kSignedInRoute);
  router.Handle("GET /api/update/status", bind(status), auth::kSignedInRoute);
  router.Handle("POST /api/update/android-install", bindSale(androidInstall), auth::kSignedInRoute);
  router.Handle("GET /api/update/notes", bind(notes), auth::kSignedInRoute);
  router.Handle("POST /api/update/check", bind(check), auth::kSignedInRoute);
  router.Handle("POST /api/settings/update-schedule", bind(schedule), auth::kSignedInRoute);
}

// deps and links are held by reference and must outlive the router. links.Link is read on each
// request, so it may still be null at registration.
void registerTillUpdateNow(auth::Router& router, const Deps& deps, const FleetServices& links) {
  router.Handle(
      "POST /api/tills/{id}/update-now",
      [&deps, &links](http::ResponseWriter& w, http::Request& r) { updateNow(w, r, deps, links); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::updatescreens
