/*
 * Grants a time-limited signing override and draws the navigation's fiscal chip. A grant passes
 * from the posted body through the checks on device, till, user and owner to the checks on the
 * values, and only then are three settings and an audit entry written. The chip reads the same
 * device flag, then the newest local sale and the audit records. The handlers keep no state of
 * their own: what they share lives in the settings store and the database reached through Deps.
 */
#include "internal/pages/fiscalscreens/fiscal_api.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/fiscal/market_rules.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/page_response.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/report_window.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/stored_setting.h"
#include "internal/sales/sales_repo.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/template/template.h"
#include "platform/template/value.h"

namespace cv::pages::fiscalscreens {

namespace {

constexpr int64_t kOverrideBodyBytes = 64 << 10;
const std::string kChipFile = "ui/partials/fiscal_chip.html";

// TSEOverrideRequest as posted.
struct overrideRequest {
  std::string Reason;
  std::string Acknowledgement;
  // Zero stands for a missing duration and is refused later by the lower bound of 1.
  int64_t DurationMinutes = 0;
  std::string OwnerPIN;
};

bool jsonBody(http::Request& r) {
  std::string_view type = r.header().Get("Content-Type");
  // Parameters are cut off first, so "Application/JSON; charset=utf-8" counts as JSON. Without a
  // semicolon, find gives npos and substr keeps the whole value.
  return ToLowerASCII(TrimSpace(type.substr(0, type.find(';')))) == "application/json";
}

// A decimal count of minutes; text that is not one is 0 and a count too large
// for the type is as large as it gets, so both are refused by their bound.
int64_t formMinutes(std::string_view text) {
  text = TrimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range && !text.starts_with('-')) return std::numeric_limits<int64_t>::max();
  // The whole text must be consumed: "60" gives 60, while "60m" stops at the "m" and gives 0. "-5"
  // stays -5 and fails the lower bound, and twenty nines overflow to the largest value and fail
  // the upper one.
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// The request, or the refusal's text.
std::optional<std::string> readOverride(http::Request& r, overrideRequest& out) {
  if (jsonBody(r)) {
    auto body = http::ReadAll(r.body(), kOverrideBodyBytes);
    if (!body) return "invalid JSON";
    // With exceptions switched off, malformed text yields a discarded value. That is not an
    // object, so it is refused by the same test as a top-level array or number.
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    if (!doc.is_object()) return "invalid JSON";
    for (auto [key, field] : {std::pair{"reason", &out.Reason}, std::pair{"acknowledgement", &out.Acknowledgement},
                              std::pair{"owner_pin", &out.OwnerPIN}}) {
      auto it = doc.find(key);
      // A missing key and an explicit null both leave the field empty, and the later checks decide
      // whether that is acceptable. An empty owner_pin, for one, is fine when the signed-in user
      // may grant the override alone.
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) return "invalid JSON";
      *field = it->get<std::string>();
    }
    if (auto it = doc.find("duration_minutes"); it != doc.end() && !it->is_null()) {
      // The JSON library keeps non-negative integers as unsigned. One above the signed range is
      // clamped to the largest signed value, because a plain conversion could turn it negative and
      // bring the wrong refusal.
      if (it->is_number_unsigned()) {
        out.DurationMinutes = it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                  ? std::numeric_limits<int64_t>::max()
                                  : it->get<int64_t>();
      } else if (it->is_number_integer()) {
        out.DurationMinutes = it->get<int64_t>();
      } else {
        // Fractions, strings and booleans end here, so 30 is accepted but 30.0 and "30" are not.
        return "invalid JSON";
      }
    }
    return std::nullopt;
  }
  if (!r.ParseForm()) return "invalid form data";
  const auto& f = r.form();
  out.Reason = std::string(f.Get("reason"));
  out.Acknowledgement = std::string(f.Get("acknowledgement"));
  out.OwnerPIN = std::string(f.Get("owner_pin"));
  out.DurationMinutes = formMinutes(f.Get("duration_minutes"));
  return std::nullopt;
}

void refuseLocalized(http::ResponseWriter& w, http::Request& r, int status, std::string_view key) {
  respondFiscalError(w, r, status, l10n::T(l10n::RequestLocale(r), key).str());
}

// Who authorises the grant: the signed-in owner, or the owner whose PIN was
// typed. Answers the refusal and gives none otherwise.
std::optional<auth::User> authorisingOwner(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                           const auth::User& user, std::string_view pin) {
  // A signed-in user with the permission needs no PIN, and one sent anyway is not looked at.
  if (canPerform(deps, r, "fiscal_tse_override")) return user;
  if (pin.empty()) {
    refuseLocalized(w, r, 403, "fiscaldevice.error.owner_required");
    return std::nullopt;
  }
  std::shared_ptr<auth::Service> svc = deps.AuthSvc ? deps.AuthSvc : auth::NewService(*deps.Db);
  auto owner = svc->AuthorizeManager(r.context(), pin);
  if (!owner) {
    if (Is(owner.error(), auth::ErrTooManyAttempts)) {
      respondFiscalError(w, r, 403, "too many attempts");
    } else if (Is(owner.error(), auth::ErrInvalidPIN)) {
      respondFiscalError(w, r, 403, "owner pin not recognised");
    } else {
      logging::L().Errorf("fiscal override: owner pin check: {}", owner.error());
      respondFiscalError(w, r, 500, "owner pin check failed");
    }
    return std::nullopt;
  }
  // A recognised PIN is not enough, because the role of the account behind it must also be one of
  // these two.
  if (owner->Role != "admin" && owner->Role != "super_admin") {
    refuseLocalized(w, r, 403, "fiscaldevice.error.owner_required");
    return std::nullopt;
  }
  return *owner;
}

// Internal error texts stay in the log; the client gets the route's own words.
void failInternally(http::ResponseWriter& w, http::Request& r, std::string_view message, const Error& err) {
  logging::L().Errorf("fiscal override: {}: {}", message, err);
  respondFiscalError(w, r, 500, message);
}

// The order of the checks decides which refusal the client sees. An unreadable body is answered
// before the shop's state is looked at, and the reason, sentence and duration are judged only once
// an owner has authorised the grant. Each failed check answers the request itself and returns, so
// nothing is written before all of them have passed.
void createSigningOverride(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  overrideRequest req;
  if (auto refused = readOverride(r, req)) return respondFiscalError(w, r, 400, *refused);

  // An override means something only where a signing device is configured.
  const std::string country = deps.CurrentState().Country;
  auto configured = signing::fiscalSettingsReader(deps)(ctx, fiscal::SigningDeviceConfiguredKey(country));
  if (!configured) return failInternally(w, r, "settings read failed", configured.error());
  // A flag that was never stored and one stored as false are treated alike, while a failed read
  // was already answered with 500 above.
  if (!*configured || !fiscal::parseBoolSetting(**configured)) {
    return respondFiscalError(w, r, 409, signing::fiscalNeverConfiguredError.message());
  }
  // The main till grants it; the other tills follow with the shop-wide settings.
  if (!deps.SyncPrimaryURL(ctx).empty()) return refuseLocalized(w, r, 409, "settings.error.change_on_main_till");
  auto user = auth::FromContext(r);
  if (!user) return respondFiscalError(w, r, 401, "authentication required");
  auto owner = authorisingOwner(w, r, deps, *user, req.OwnerPIN);
  if (!owner) return;

  const std::string reason(TrimSpace(req.Reason));
  if (reason.empty()) return respondFiscalError(w, r, 400, "reason required");
  // The sentence is compared as received, without the trimming that the reason gets, so an extra
  // space at either end is refused.
  if (req.Acknowledgement != kOverrideAcknowledgement) {
    return respondFiscalError(w, r, 400,
                              fmt::format("acknowledgement must read exactly: {}", Quote(kOverrideAcknowledgement)));
  }
  // Together with the next check this admits 1 to 480 minutes. It also bounds the value before it
  // is added to the clock time below, where the clamped maximum from the parsers would overflow.
  if (req.DurationMinutes < 1) return respondFiscalError(w, r, 400, "duration_minutes must be at least 1");
  if (req.DurationMinutes > kMaxOverrideMinutes) {
    return respondFiscalError(w, r, 400,
                              fmt::format("duration_minutes must be at most {} (8 hours)", kMaxOverrideMinutes));
  }

  const Time granted = clock::Now();
  const std::string granted_at = FormatRFC3339UTC(granted);
  // Start and end come from the same clock reading, so they differ by exactly the duration: 90
  // minutes granted at 10:00 UTC end at 11:30 UTC.
  const std::string until = FormatRFC3339UTC(granted + std::chrono::minutes(req.DurationMinutes));
  if (!deps.Settings) return respondFiscalError(w, r, 500, "settings store unavailable");
  // One write, so a reader never meets one grant's end with another's reason.
  if (auto st = deps.Settings->SetMany(ctx, {{std::string(fiscal::kOverrideUntilKey), until},
                                             {std::string(fiscal::kOverrideReasonKey), reason},
                                             {std::string(fiscal::kOverrideActorKey), owner->ID}});
      !st) {
    return failInternally(w, r, "could not store override", st.error());
  }
  nlohmann::json details{{"actor", owner->ID},
                         {"reason", reason},
                         {"granted_at", granted_at},
                         {"duration_minutes", req.DurationMinutes},
                         {"until", until}};
  // Present only when someone else's PIN authorised the grant, so the entry then names both the
  // owner and the user who asked.
  if (owner->ID != user->ID) details["requested_by"] = user->ID;
  if (auto st = audit::AuditRepo().InsertAudit(ctx, *deps.Db,
                                               {.ActorID = owner->ID, .EntityType = "fiscal_override",
                                                .EntityID = "tse", .Action = "grant", .CreatedAt = granted_at},
                                               details);
      !st) {
    return failInternally(w, r, "could not audit override", st.error());
  }
  respondFiscalSuccess(w, r, true, until, owner->ID);
}

// An empty body with status 200 means there is nothing to show, either without a settings store or
// without a configured device. A failed read of the flag or a failed render gives an empty body
// too, but with status 500 and a log line.
void fiscalChipHandler(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  if (!deps.Settings) return writeHTML(w, 200, "");
  auto configured = deps.Settings->Get(ctx, fiscal::SigningDeviceConfiguredKey(deps.CurrentState().Country));
  if (!configured) {
    logging::L().Errorf("fiscal chip: read the signing device's flag: {}", configured.error());
    return writeHTML(w, 500, "");
  }
  if (!*configured || !fiscal::parseBoolSetting(**configured)) return writeHTML(w, 200, "");

  bool warn = false;
  // A till without a local sale has nothing unsigned to report and keeps the "ok" class.
  if (auto latest = sales::SalesRepo().LatestLocalSaleID(ctx, *deps.Db); latest && *latest) {
    warn = !signing::saleFiscalSigningGapKind(ctx, *deps.Db, **latest).empty();
  }
  int64_t count = 0;
  // The audit records are counted only when the newest sale has a gap, so an "ok" chip carries 0
  // even if earlier sales today have open gaps. If counting fails the chip shows 0 but keeps its
  // "warn" class.
  if (warn) {
    const std::string actions[] = {"unsigned_fiscal_signing", "unsigned_fiscal_cannot_sign"};
    count = audit::AuditRepo()
                .CountUnresolvedAuditActionsSince(ctx, *deps.Db, "sale", actions, businessDayStart(ctx, deps))
                .value_or(0);
  }
  // The register page is the owner's, and only linked once it is served.
  const bool can_manage = canPerform(deps, r, "fiscal_tse_override") && deps.Routes &&
                          deps.Routes->Serves("/fiscal-register");
  auto html = renderPartialText(w, r, kChipFile, "fiscal_chip",
                                tmpl::Value(tmpl::Map{{"class", tmpl::Value(std::string(warn ? "warn" : "ok"))},
                                                      {"count", tmpl::Value(count)},
                                                      {"canManage", tmpl::Value(can_manage)}}));
  if (!html) {
    logging::L().Errorf("fiscal chip: render: {}", html.error());
    return writeHTML(w, 500, "");
  }
  writeHTML(w, 200, *html);
}

}  // namespace

// The hour and minute are used twice: to decide which business date the present moment belongs to,
// and to move from that date to its opening moment. A start of 04:30 adds 4 hours and 30 minutes.
// A failed read and a missing setting both hand the parser an empty text, so its result for that
// applies.
Time businessDayStart(const Context& ctx, const Deps& deps) {
  auto stored = readSetting(ctx, deps, "reports.business_day_start");
  auto [hour, minute] = parseBusinessDayStart(stored && *stored ? std::string_view(**stored) : std::string_view());
  return businessDateFor(reportNow(), hour, minute) + std::chrono::hours(hour) + std::chrono::minutes(minute);
}


void respondFiscalError(http::ResponseWriter& w, http::Request& r, int status, std::string_view message) {
  respondError(w, r, status, message);
}

void respondFiscalSuccess(http::ResponseWriter& w, http::Request& r, bool granted, std::string_view until,
                          std::string_view actor) {
  // Only the JSON answer carries the granted flag and the actor; the HTML one shows the end time
  // alone.
  if (acceptsJSON(r)) {
    return writeJSON(w, 200,
                     {{"data", {{"granted", granted}, {"until", until}, {"actor", actor}}}, {"error", nullptr}});
  }
  std::string text = l10n::Tf(l10n::RequestLocale(r), "fiscal.override.active_until", until);
  // Escaping comes after the end time is put into the translated sentence, so it covers both
  // before they enter the markup.
  writeHTML(w, 200, "<div class=\"success\">" + tmpl::HTMLEscapeString(text) + "</div>");
}

// Both handlers hold deps by reference, so it must outlive the router. The override route's access
// rule asks only for a signed-in user; the owner check is made inside the handler, where a typed
// PIN can satisfy it.
void registerFiscalAPI(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/fiscal/signing-override",
      [&deps](http::ResponseWriter& w, http::Request& r) { createSigningOverride(deps, w, r); },
      auth::kSignedInRoute);
  router.Handle(
      "GET /ui/fiscal-chip", [&deps](http::ResponseWriter& w, http::Request& r) { fiscalChipHandler(deps, w, r); },
      {.background = true});
}

}  // namespace cv::pages::fiscalscreens
