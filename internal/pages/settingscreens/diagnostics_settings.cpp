/*
 * Switches a diagnostic session on and off from the settings card, and draws that card and the
 * page chip. The POST handlers check the permission and read the current state with
 * diagnosticsViewFor; activate and stop then change the session and draw the card from a freshly
 * built view. The session is kept by the diagnostics namespace and persisted through
 * deps.Settings, so the handlers hold no state between requests. Activation runs in a fixed order:
 * the cloud trades the code for a session id, the session is stored, the audit row is written, and
 * the inventory events follow.
 */
#include "internal/pages/settingscreens/diagnostics_settings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloudid/cloudid.h"
#include "internal/db/db.h"
#include "internal/diagnostics/events.h"
#include "internal/diagnostics/session.h"
#include "internal/discovery/mdns_wire.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/logging/logger.h"
#include "internal/logging/log_file.h"
#include "internal/logging/startup.h"
#include "internal/netaccess/http.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/settings_kv.h"
#include "internal/paths/paths.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages::settingscreens {

const Error ErrNotRegistered("not registered");

namespace {

// Gates the three POST handlers and also decides whether the chip is drawn with its manager form,
// so a change here moves both together.
constexpr std::string_view kDiagnosticsPermission = "settings";
const std::string kBlockFile = "ui/partials/diagnostics_block.html";
const std::string kChipFile = "ui/partials/diagnostics_chip.html";
// The activate handler waits for the cloud's answer inside the browser's own request, so this
// bounds how long the card can hang.
constexpr auto kCloudTimeout = std::chrono::seconds(15);

std::string localTime(Time t, std::string_view locale) {
  return l10n::FormatDateTime(l10n::ZonedTime::Local(t), locale);
}

}  // namespace

// The keys are the names the template reads, so a field added to diagnosticsView stays invisible
// to the card until it gets an entry here.
tmpl::Value diagnosticsViewValue(const diagnosticsView& v) {
  return tmpl::Map{
      {"Active", tmpl::Value(v.Active)},
      {"SessionID", tmpl::Value(v.SessionID)},
      {"Since", tmpl::Value(v.Since)},
      {"PendingBatches", tmpl::Value(v.PendingBatches)},
      {"PendingEvents", tmpl::Value(v.PendingEvents)},
      {"ConfirmStop", tmpl::Value(v.ConfirmStop)},
      {"ErrKey", tmpl::Value(v.ErrKey)},
      {"Activated", tmpl::Value(v.Activated)},
      {"Stopped", tmpl::Value(v.Stopped)},
      {"StoppedBatches", tmpl::Value(v.StoppedBatches)},
      {"StoppedEvents", tmpl::Value(v.StoppedEvents)},
      {"EndedReason", tmpl::Value(v.EndedReason)},
      {"EndedAt", tmpl::Value(v.EndedAt)},
      {"LogFolder", tmpl::Value(v.LogFolder)},
      {"Summary", tmpl::Value(v.Summary)},
  };
}

namespace {

// The headers must be set before WriteHeader. The answer is marked no-store because the same URL
// gives different HTML once a session starts or ends.
void answerHTML(http::ResponseWriter& w, std::string_view body) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

// Works out canManage from the request's own user, so the same active session gives different
// chips to a manager and to a cashier.
Result<std::string> chipText(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  return renderPartialText(w, r, kChipFile, "diagnostics_chip",
                           tmpl::Map{{"canManage", tmpl::Value(canPerform(deps, r, kDiagnosticsPermission))}});
}

// Keeps deps_ as a reference, not a copy, so the Deps given to registerDiagnosticsSettings must
// outlive the registered routes.
class diagnosticsRoutes {
 public:
  explicit diagnosticsRoutes(const Deps& deps) : deps_(deps) {}

  void chip(http::ResponseWriter& w, http::Request& r) {
    // With no session the answer is a 200 with an empty body, which leaves the chip's place on the
    // page blank instead of reporting an error.
    if (!diagnostics::IsActive()) return answerHTML(w, "");
    renderDiagnosticsChip(w, r, deps_);
  }

  void activate(http::ResponseWriter& w, http::Request& r) {
    if (!allowed(w, r)) return;
    const Context& ctx = r.context();
    std::string code(TrimSpace(r.PostFormValue("code")));
    std::string locale = l10n::ResolveLocale(w, r);
    diagnosticsView view = diagnosticsViewFor(ctx, deps_, locale);
    // A running session wins over a new code: the card shows the current session and the submitted
    // code is not sent to the cloud.
    if (view.Active) return renderDiagnosticsBlock(w, r, deps_, view);
    if (code.empty()) {
      view.ErrKey = "settings.diagnostics.err_code_required";
      return renderDiagnosticsBlock(w, r, deps_, view);
    }
    auto session = activateDiagnostics(ctx, code);
    // A refusal is not an HTTP error here. The card comes back with status 200 and a message key,
    // while the error text itself goes to the log.
    if (!session) {
      logging::L().Warnf("diagnostics: activation refused: {}", session.error());
      view.ErrKey = activationErrKey(session.error());
      return renderDiagnosticsBlock(w, r, deps_, view);
    }
    if (!deps_.Settings) {
      return LogAndLocalizedError(w, r, 500, "settings.error.save_failed", "diagnostics", Error("no settings store"));
    }
    // If the session cannot be stored the request ends here with a 500, so no audit row or
    // inventory event is written for it.
    if (auto st = diagnostics::Activate(ctx, storeKV(*deps_.Settings), *session, clock::Now()); !st) {
      return LogAndLocalizedError(w, r, 500, "settings.error.save_failed", "diagnostics", st.error());
    }
    auditDiagnostics(ctx, deps_, auth::UserID(r), "diagnostics_activated", {{"session_id", *session}});
    // Has to follow Activate, because emitDiagnosticsInventory returns at once while no session is
    // active.
    emitDiagnosticsInventory(ctx, deps_);
    // The first view was taken before the session existed. The new one carries the session id, the
    // start time and the pending count including the inventory just emitted. Activated is set
    // afterwards because diagnosticsViewFor leaves it false.
    view = diagnosticsViewFor(ctx, deps_, locale);
    view.Activated = true;
    renderDiagnosticsBlock(w, r, deps_, view);
  }

  void stop(http::ResponseWriter& w, http::Request& r) {
    if (!allowed(w, r)) return;
    const Context& ctx = r.context();
    std::string locale = l10n::ResolveLocale(w, r);
    diagnosticsView view = diagnosticsViewFor(ctx, deps_, locale);
    if (!view.Active) return renderDiagnosticsBlock(w, r, deps_, view);
    // Stopping discards whatever has not been uploaded, so it takes two requests. Without exactly
    // "1" the card returns with the question and the pending counts, and the session goes on;
    // "yes" asks again too.
    if (r.PostFormValue("confirm") != "1") {
      view.ConfirmStop = true;
      return renderDiagnosticsBlock(w, r, deps_, view);
    }
    if (!deps_.Settings) {
      return LogAndLocalizedError(w, r, 500, "settings.error.save_failed", "diagnostics", Error("no settings store"));
    }
    diagnostics::Stopped s = diagnostics::Stop(ctx, storeKV(*deps_.Settings), "stopped");
    // Err tests true on success, so this branch is the failed one. It is logged and the handler
    // carries on to the audit row and the card.
    if (!s.Err) logging::L().Errorf("diagnostics: stop persisted with errors: {}", s.Err.error());
    auditDiagnostics(ctx, deps_, auth::UserID(r), "diagnostics_stopped",
                     {{"session_id", s.ID}, {"discarded_batches", s.Batches}, {"discarded_events", s.Events}});
    view = diagnosticsViewFor(ctx, deps_, locale);
    view.Stopped = true;
    // The counts come from what Stop returned, since the rebuilt view has no pending numbers to
    // show once the session is gone.
    view.StoppedBatches = s.Batches;
    view.StoppedEvents = s.Events;
    renderDiagnosticsBlock(w, r, deps_, view);
  }

  // Changes nothing on the till: a fresh view has ConfirmStop false, so drawing it again takes the
  // question away.
  void cancelStop(http::ResponseWriter& w, http::Request& r) {
    if (!allowed(w, r)) return;
    renderDiagnosticsBlock(w, r, deps_, diagnosticsViewFor(r.context(), deps_, l10n::ResolveLocale(w, r)));
  }

 private:
  // On false the 403 has already been written, so the caller must return without touching the
  // response.
  bool allowed(http::ResponseWriter& w, http::Request& r) {
    if (canPerform(deps_, r, kDiagnosticsPermission)) return true;
    LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    return false;
  }

  const Deps& deps_;
};

}  // namespace

// Returns the trimmed session id or one of two kinds of failure: a refusal by the cloud carries a
// CloudError detail, while a network or decoding failure does not. activationErrKey relies on that
// difference to choose the message.
Result<std::string> activateDiagnostics(const Context& ctx, std::string_view raw_code) {
  std::string code(TrimSpace(raw_code));
  if (code.empty()) return Fail(Error("activation code is required"));
  cloudid::Identity id = cloudid::Current();
  if (!id.Enrolled()) return Fail(ErrNotRegistered);
  std::string endpoint = id.EndpointURL;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  std::string body = nlohmann::json{{"store_id", id.StoreID}, {"code", code}, {"device_id", id.DeviceID}}.dump();
  netaccess::Request req;
  req.method = "POST";
  req.url = endpoint + "/v1/stores/diagnostics/activate";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + id.MerchantToken}};
  // The length must be read before the next line moves the body away.
  req.content_length = static_cast<int64_t>(body.size());
  req.body = netaccess::StringBody(std::move(body));
  req.max_response_body = 64 * 1024;
  auto resp = netaccess::NewClient(kCloudTimeout).Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "diagnostics: activate"));
  // With exceptions turned off, a body that is not JSON yields a discarded value, for which
  // is_object is false. The checks below therefore handle it without a try block.
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  // The status is judged before the envelope, so a refusal with an unreadable body still becomes a
  // CloudError. A 500 with the body "oops" gives Status 500 and an empty Code, shown as
  // err_refused.
  if (resp->status < 200 || resp->status > 299) {
    CloudError ce{resp->status, "", ""};
    if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
      const auto& e = doc["error"];
      if (e.contains("code") && e["code"].is_string()) ce.Code = e["code"].get<std::string>();
      if (e.contains("message") && e["message"].is_string()) ce.Message = e["message"].get<std::string>();
    }
    return Fail(Errorf("cloud refused the activation: {} {}", ce.Status, ce.Code).WithDetail(ce));
  }
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("data") || !doc["data"].is_object()) {
    return Fail(Error("diagnostics: decode activate response: not the cloud's envelope"));
  }
  const auto& data = doc["data"];
  // Reading a missing key from a const json object is undefined, so contains has to come before
  // the subscript. A value of another type, or one made of spaces, ends up as an empty string and
  // is refused below.
  std::string session = data.contains("session_id") && data["session_id"].is_string()
                            ? std::string(TrimSpace(data["session_id"].get<std::string>()))
                            : std::string();
  if (session.empty()) return Fail(Error("diagnostics: activate response missing session_id"));
  return session;
}

// The order of the tests matters. The cloud's code is looked at before the status, so 401 with
// "invalid_code" blames the code, while 401 with another code gives err_unauthorized.
std::string activationErrKey(const Error& err) {
  if (Is(err, ErrNotRegistered)) return "settings.diagnostics.err_not_registered";
  const CloudError* ce = As<CloudError>(err);
  // Failures without a CloudError all land here, including a 2xx answer that lacks a session id.
  if (!ce) return "settings.diagnostics.err_unreachable";
  if (ce->Code == "invalid_code") return "settings.diagnostics.err_invalid_code";
  if (ce->Code == "code_unavailable") return "settings.diagnostics.err_code_unavailable";
  if (ce->Status == 401) return "settings.diagnostics.err_unauthorized";
  return "settings.diagnostics.err_refused";
}

// Builds the state part of the view from scratch on each call. ConfirmStop, ErrKey, Activated and
// the Stopped fields describe a single request, so they stay at their defaults for the handlers to
// fill in.
diagnosticsView diagnosticsViewFor(const Context& ctx, const Deps& deps, std::string_view locale) {
  diagnosticsView v;
  if (std::string file = logging::FilePath(); !file.empty()) v.LogFolder = paths::Dir(file);
  // The summary is what support asks for; packets the LAN discovery dropped
  // (malformed, or from outside this machine's networks) explain a till that
  // never finds its main till without a log line per packet.
  v.Summary = fmt::format("lan: mdns_dropped_packets={}", discovery::mdns::DroppedPackets());
  if (deps.Cfg && deps.Settings) {
    logging::StartupInfo info = logging::RememberedStartup();
    // The log path is read again now, so the startup line names the current file whatever was
    // remembered.
    info.LogFile = logging::FilePath();
    v.Summary = info.Line() + "\n" + v.Summary;
  }
  if (auto s = diagnostics::CurrentSession()) {
    v.Active = true;
    v.SessionID = s->ID;
    v.Since = localTime(s->ActivatedAt, locale);
    auto [batches, events] = diagnostics::PendingSummary();
    v.PendingBatches = batches;
    v.PendingEvents = events;
    // Returning here keeps the end of an earlier session off the card while a new one is running.
    return v;
  }
  if (deps.Settings) {
    auto [reason, at] = diagnostics::EndedInfo(ctx, storeKV(*deps.Settings));
    if (!reason.empty()) {
      v.EndedReason = reason;
      // An end without a recorded time keeps its reason and leaves EndedAt empty.
      if (at != Time{}) v.EndedAt = localTime(at, locale);
    }
  }
  return v;
}

// Card and chip are both rendered before anything is written, so a template failure in either can
// still answer a plain 500.
void renderDiagnosticsBlock(http::ResponseWriter& w, http::Request& r, const Deps& deps, const diagnosticsView& view) {
  auto block = renderPartialText(w, r, kBlockFile, "diagnostics_block",
                                 tmpl::Map{{"diagnostics", diagnosticsViewValue(view)}});
  if (!block) return http::PlainError(w, block.error().message(), 500);
  std::string chip;
  // The chip follows view.Active, so it agrees with the card above it. For an inactive view the
  // span is empty, and htmx's innerHTML swap then clears the chip while keeping its element on the
  // page.
  if (view.Active) {
    auto c = chipText(w, r, deps);
    if (!c) return http::PlainError(w, c.error().message(), 500);
    chip = std::move(*c);
  }
  answerHTML(w, *block + R"(<span id="diagnostics-chip" hx-swap-oob="innerHTML">)" + chip + "</span>");
}

void renderDiagnosticsChip(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto chip = chipText(w, r, deps);
  if (!chip) return http::PlainError(w, chip.error().message(), 500);
  answerHTML(w, *chip);
}

void auditDiagnostics(const Context& ctx, const Deps& deps, std::string_view actor, std::string_view action,
                      const nlohmann::json& data) {
  // The row is filed under the session id, for example "sess-42", or under "-" when the data has
  // no non-empty string for it.
  std::string entity = "-";
  if (auto it = data.find("session_id"); it != data.end() && it->is_string() && !it->get<std::string>().empty()) {
    entity = it->get<std::string>();
  }
  if (!deps.Db) return;
  if (auto st = writeAudit(ctx, *deps.Db, actor, "", "diagnostics", entity, action, data); !st) {
    logging::L().Errorf("diagnostics: audit {}: {}", action, st.error());
  }
}

// Emits one environment event, then one event for each active plug-in. Without a plug-in manager
// the environment event still goes out.
void emitDiagnosticsInventory(const Context& ctx, const Deps& deps) {
  if (!diagnostics::IsActive()) return;
  std::string mode = "register";
  if (deps.Settings) {
    auto stored = deps.Settings->Get(ctx, "display.mode");
    // The lookup can fail or find no value, and both give an empty string. The mode then stays
    // "register", as it does for any stored value other than the two tested below.
    std::string m = stored && stored->has_value() ? std::string(TrimSpace(**stored)) : std::string();
    if (m == "backoffice" || m == "self_order") mode = m;
  }
  diagnostics::Emit(diagnostics::Environment{.AppVersion = std::string(buildinfo::Version()),
                                             .OS = std::string(logging::BuildOS()),
                                             .Arch = std::string(logging::BuildArch()),
                                             .DeviceModel = diagnostics::DeviceModel(),
                                             .TillID = cloudid::Current().DeviceID,
                                             .DisplayMode = mode});
  // The plug-in registry's install states and package checksums are not in
  // this build: an active plug-in reads as "active" without a checksum.
  if (!deps.Pm) return;
  auto installed = deps.Pm->Installed();
  // Sorting by ID gives the same set of plug-ins the same order of events each time.
  std::sort(installed.begin(), installed.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (const auto& p : installed) {
    if (!p.IsActive) continue;
    diagnostics::Emit(diagnostics::PluginState{.PluginID = p.ID, .Version = p.Version, .State = "active"});
  }
}

void registerDiagnosticsSettings(auth::Router& router, const Deps& deps) {
  auto routes = std::make_shared<diagnosticsRoutes>(deps);
  auto bind = [&routes](void (diagnosticsRoutes::*fn)(http::ResponseWriter&, http::Request&)) {
    return bindRoute(routes, fn);
  };
  // The chip handler makes no permission check of its own, unlike the three POST handlers, which
  // call allowed first.
  router.Handle("GET /ui/diagnostics-chip", bind(&diagnosticsRoutes::chip), {.background = true});
  router.Handle("POST /api/settings/diagnostics/activate", bind(&diagnosticsRoutes::activate), auth::kSignedInRoute);
  router.Handle("POST /api/settings/diagnostics/stop", bind(&diagnosticsRoutes::stop), auth::kSignedInRoute);
  router.Handle("POST /api/settings/diagnostics/cancel-stop", bind(&diagnosticsRoutes::cancelStop),
                auth::kSignedInRoute);
}

}  // namespace cv::pages::settingscreens
