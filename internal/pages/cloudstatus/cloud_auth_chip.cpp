#include "internal/pages/cloudstatus/cloud_auth_chip.h"

#include <mutex>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/cloud/agent/services.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/relayed_values.h"
#include "internal/cloud/enrol/restore.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/replaced_till.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::cloudstatus {

namespace {

std::mutex sources_mu;
cloudAuthSources sources;  // sources_mu

}  // namespace

enroll::EnrolmentStatus CurrentEnrolment() {
  std::lock_guard lock(sources_mu);
  return sources.status ? sources.status() : enroll::CurrentStatus();
}

namespace {

std::pair<bool, std::string> lockout() {
  std::lock_guard lock(sources_mu);
  return sources.lockout ? sources.lockout() : cloudsync::AuthChipStatus();
}

bool lockedOut() { return lockout().first; }

}  // namespace

bool cloudSignInLockedOut() { return lockedOut(); }

void setCloudAuthSourcesForTest(cloudAuthSources s) {
  std::lock_guard lock(sources_mu);
  sources = std::move(s);
}

std::string cloudAuthChipVariant(bool locked_out, std::string_view code, bool has_owner) {
  if (!locked_out) return "";
  if (code == "device_revoked") return "revoked";
  return has_owner ? "repair" : "register";
}

bool storeHasOwner(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return false;
  enroll::DBSettings s(*deps.Db);
  return enroll::StoreClaimed(ctx, s).first;
}

std::optional<Time> registerBlocked(const Context& ctx, const Deps& deps) {
  if (!deps.Db || !deps.Settings) return std::nullopt;
  enroll::EnrolmentStatus st = CurrentEnrolment();
  if (st.RedeemPending) return std::nullopt;
  if (st.Registered && !lockedOut()) return std::nullopt;
  enroll::DBSettings s(*deps.Db);
  Time until = enroll::RegisterBlockedUntil(ctx, s);
  if (until == Time{}) return std::nullopt;
  return until;
}

bool registerKeyRefused(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return false;
  enroll::EnrolmentStatus st = CurrentEnrolment();
  if (st.Registered || st.RedeemPending) return false;
  enroll::DBSettings s(*deps.Db);
  return enroll::KeyRefusedAt(ctx, s) != Time{};
}

bool tillLockedOutAnonymous(const Context& ctx, const Deps& deps) {
  if (!deps.Db || !CurrentEnrolment().Registered) return false;
  enroll::DBSettings s(*deps.Db);
  if (!enroll::CanReconnect(ctx, s)) return false;
  auto [locked, code] = lockout();
  return locked && code != "device_revoked" && !storeHasOwner(ctx, deps);
}

std::string_view reconnectRefusalKey(const Context& ctx, const Deps& deps) {
  if (tillLockedOutAnonymous(ctx, deps)) return "";
  if (!deps.Db) return "settings.till_registration.reconnect_unavailable";
  enroll::DBSettings s(*deps.Db);
  if (!enroll::CanReconnect(ctx, s)) return "settings.till_registration.reconnect_unavailable";
  if (!CurrentEnrolment().Registered) return "settings.enrol.not_registered";
  if (!lockedOut()) return "settings.till_registration.reconnect_not_needed";
  return "settings.till_registration.reconnect_pair";
}

std::string blockedWhen(std::string_view locale, Time t) {
  return "\u2068" + l10n::FormatDateTime(l10n::ZonedTime::Local(t), locale) + "\u2069";
}

std::string blockedHintText(std::string_view locale, Time t) {
  return l10n::Tf(locale, "status.cloud_auth.blocked_hint", blockedWhen(locale, t));
}

namespace {

// The first case that applies, with its texts; an empty variant shows nothing.
tmpl::Map chipData(http::Request& r, const Deps& deps, bool manage) {
  const Context& ctx = r.context();
  const std::string locale = l10n::RequestLocale(r);
  auto text = [&](std::string_view key) { return l10n::T(locale, key).str(); };
  tmpl::Map m{{"canManage", tmpl::Value(manage)}, {"blockedHint", tmpl::Value(std::string())}};
  auto with = [&](std::string variant) {
    m["variant"] = tmpl::Value(std::move(variant));
    return m;
  };
  if (replacedState rs = tillReplaced(r, deps); rs.replaced) {
    m["replacedBy"] = tmpl::Value(replacedByText(locale, rs.by, rs.at));
    m["replacedHint"] = tmpl::Value(replacedHintText(locale, rs.by, rs.at));
    return with("replaced");
  }
  if (deps.Settings && deps.Db && deps.SyncPrimaryURL(ctx).empty()) {
    enroll::DBSettings s(*deps.Db);
    enroll::EnrolmentStatus st = CurrentEnrolment();
    if (enroll::RestoredState(ctx, &s) && !st.Registered && !st.RedeemPending) return with("restored");
  }
  const std::string short_hint = text("status.cloud_auth.blocked_hint_short");
  if (auto until = registerBlocked(ctx, deps)) {
    m["blockedHint"] = tmpl::Value(manage ? blockedHintText(locale, *until) : short_hint);
    return with("blocked");
  }
  if (registerKeyRefused(ctx, deps)) {
    m["blockedHint"] = tmpl::Value(manage ? text("status.cloud_auth.key_refused_hint") : short_hint);
    return with("blocked");
  }
  auto [locked, code] = lockout();
  std::string variant = cloudAuthChipVariant(locked, code, locked && storeHasOwner(ctx, deps));
  if (variant == "register") {
    m["blockedHint"] = tmpl::Value(manage ? text("status.cloud_auth.locked_out_hint") : short_hint);
  }
  return with(std::move(variant));
}

}  // namespace

void registerCloudAuthChip(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/cloud-auth-chip",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        w.header().Set("Cache-Control", "no-store");
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        tmpl::Map data = chipData(r, deps, canPerform(deps, r, "settings"));
        std::string variant(data["variant"].string_value());
        if (variant.empty()) return w.WriteHeader(200);
        const std::string locale = l10n::RequestLocale(r);
        auto text = [&](std::string_view key) { return tmpl::Value(l10n::T(locale, key).str()); };
        if (variant == "replaced") {
          data["words"] = tmpl::Value(l10n::Tf(locale, "status.cloud_auth.replaced", data["replacedBy"].string_value()));
          data["title"] = data["replacedHint"];
        } else if (variant == "restored") {
          data["words"] = text("status.cloud_auth.restored");
          data["title"] = text("status.cloud_auth.restored_hint");
        } else if (variant == "revoked" || variant == "repair") {
          data["words"] = text(variant == "revoked" ? "status.cloud_auth.revoked" : "status.cloud_auth.needs_pairing");
          data["title"] = text("status.cloud_auth.hint");
        } else {
          data["words"] = text(variant == "blocked" ? "status.cloud_auth.blocked" : "status.cloud_auth.locked_out");
          data["title"] = data["blockedHint"];
        }
        render::RenderPartial("ui/partials/cloud_auth_chip.html", tmpl::Value(std::move(data)))(w, r);
      },
      {.background = true, .board = auth::Board::kFragment});
}

}  // namespace cv::pages::cloudstatus
