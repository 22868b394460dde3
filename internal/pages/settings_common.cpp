#include "internal/pages/settings_common.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/deps.h"
#include "internal/pages/person_proof.h"
#include "internal/pages/elevation.h"
#include "internal/settings/store.h"
#include "internal/syncstore/setting_scope.h"
#include "internal/pages/sync_apply.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages {

const Error ErrSettingsSync("main till refused or unreachable");

namespace {

// One lock for every save of the runtime state: the copy, the write of its
// settings and the install form one step, or two saves would each write back
// the other's field as it was before.
std::mutex state_save_mu;

bool tillLocalKey(std::string_view key) {
  return syncstore::ScopeOfSetting(key) == syncstore::SettingScope::kTillLocal;
}

// A refusal of the main till: its code, or "main_till_unreachable" when it
// gave none (no answer, no bearer, an unusable answer, a status of 500 or more).
Error settingsSyncError(std::string code) {
  std::string text = code.empty() ? "main till unreachable" : "main till refused the change: " + code;
  return Error::Compose("save through main till: " + text, {ErrSettingsSync},
                        code.empty() ? "main_till_unreachable" : std::move(code));
}

std::string keyList(const std::map<std::string, std::string>& values) {
  std::string out = "[";
  for (const auto& [k, v] : values) out += (out.size() > 1 ? " " : "") + k;
  return out + "]";
}

// The message key and status of a refusal of the main till.
std::pair<std::string_view, int> syncRefusal(const Error& err) {
  std::string_view code = err.code();
  if (code == "forbidden") return {"common.error.manager_or_admin_required", 403};
  if (code == "store_name_required") return {"settings.store_name.error_required", 409};
  if (code == "store_name_too_long") return {"settings.store_name.error_too_long", 409};
  if (code == "store_name_invalid_chars") return {"settings.store_name.error_invalid_chars", 409};
  if (code == "not_supported_via_sync") return {"settings.error.change_on_main_till", 409};
  if (code == "proof_required") return {"settings.error.proof_required", 403};
  if (code == "main_till_unreachable" || code.empty()) return {"settings.error.main_till_unreachable", 502};
  return {"settings.error.main_till_refused", 409};
}

}  // namespace

std::string settingsActorID(http::Request& r) {
  auto u = auth::FromContext(r);
  return u && !u->ID.empty() ? u->ID : std::string("system");
}

void settingsAudit(http::Request& r, const Deps& deps, const elevationCheck& check, std::string_view entity_type,
                   std::string_view entity_id, std::string_view action, const nlohmann::json& details) {
  bool approved = check.Outcome == elevationOutcome::kApproved;
  std::string actor = approved ? check.ApproverID : check.ActorID;
  if (actor.empty()) actor = settingsActorID(r);
  Status st = deps.Db ? writeAudit(r.context(), *deps.Db, actor, approved ? check.ActorID : "", entity_type, entity_id,
                                   action, details)
                      : Status(Fail(Error("no database")));
  if (!st) logging::L().Errorf("settings audit: {} {}/{} failed: {}", action, entity_type, entity_id, st.error());
}

void settingsRespondSaved(http::ResponseWriter& w, http::Request& r, const elevationCheck& check) {
  if (check.Outcome != elevationOutcome::kApproved) {
    w.WriteHeader(204);
    return;
  }
  std::string locale = l10n::RequestLocale(r);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("X-CV-Response", "ok");
  w.WriteHeader(200);
  w.Write("<span>✓ " + tmpl::HTMLEscapeString(l10n::T(locale, "elevation.approved")) + "</span>")
      .Ignore("the client hung up; there is no one left to answer");
}

const std::map<std::string, std::string, std::less<>>& shopwideLockRegions() {
  static const std::map<std::string, std::string, std::less<>> regions = {
      {"settings-update-schedule", "update.auto_enabled"},
      {"settings-payments", "payments.default_method"},
      {"settings-order-no", "sale.display_no_scheme"},
      {"settings-order-type-prompt", "sale.order_type_prompt"},
      {"settings-barcode", "barcode_enabled_symbologies"},
      {"settings-catalog-import-barcode-default", "catalog_import_barcode_from_sku_default"},
      {"settings-catalog-pre-pack-unit-price", "catalog_pre_pack_unit_price_enabled"},
      {"settings-sell-screen", "sale.browsing_mode"},
      {"settings-stock-tracking", "pos.allow_negative_inventory"},
      {"settings-retention", "store.report_retention_mode"},
      {"settings-cloud-staff", "reports.cloud_staff_breakdown"},
      {"settings-invoice", "invoice.seller_name"},
      {"settings-idle-lock", "auth.idle_lock_minutes"},
      {"settings-kiosk-idle-reset", "kiosk.idle_reset_seconds"},
      {"settings-kiosk-payment-mode", "kiosk.payment_mode"},
      {"settings-telemetry", "marketplace.telemetry_opt_in"},
      {"settings-store-name", "store.name"},
      {"settings-currency", "store.currency"},
      {"settings-currency-display", "store.currency_display"},
      {"settings-language", "store.locale"},
      {"settings-staff-languages", "store.staff_locales"},
      {"settings-shop-type", "shop.type"},
  };
  return regions;
}

std::set<std::string, std::less<>> lockedSettingsRegions(const Context& ctx, const Deps& deps) {
  std::set<std::string, std::less<>> out;
  if (deps.SyncPrimaryURL(ctx).empty()) return out;
  // The link's state: until the till link exists, a main till that this till
  // follows is never reached, which is what the hook answers.
  bool unreachable = !deps.Links || deps.Links->MainTillUnreachable(ctx);
  if (!unreachable) return out;
  for (const auto& [id, key] : shopwideLockRegions()) out.insert(id);
  return out;
}

Result<settings::SettingsMap> applySettingsOnMain(const Context& ctx, const Deps& deps,
                                                  const std::map<std::string, std::string>& values,
                                                  std::string_view actor_id, std::string_view approver_id,
                                                  std::string_view approver_pin) {
  std::string keys = keyList(values);
  nlohmann::json body{{"settings", nlohmann::json::array()}, {"actor_id", actor_id}};
  for (const auto& [k, v] : values) body["settings"].push_back({{"key", k}, {"value", v}});
  // The people the change rests on prove themselves to the main till: the
  // approver by the PIN just typed, the actor by their sign-in proof.
  if (!approver_id.empty()) {
    body["approver_id"] = approver_id;
    if (!approver_pin.empty()) body["approver_pin"] = approver_pin;
  }
  if (std::string proof = personProofOf(deps, actor_id); !proof.empty()) body["actor_proof"] = proof;
  auto resp = postToMainTill(ctx, deps, "/api/sync/settings/apply",
                             body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                             std::chrono::seconds(5));
  if (!resp) {
    if (Is(resp.error(), ErrNoSyncTarget)) {
      logging::L().Infof("settings sync: {} refused — this till has no sync bearer for its main till yet", keys);
    } else {
      logging::L().Infof("settings sync: main till unreachable on {} ({}) — change refused", keys, resp.error());
    }
    return Fail(settingsSyncError(""));
  }
  nlohmann::json env = nlohmann::json::parse(resp->body, nullptr, false);
  if (resp->status != 200) {
    std::string code = mainTillRefusalCode(resp->status, env);
    logging::L().Infof("settings sync: main till answered {} {} on {} (code {}) — change refused", resp->status,
                       http::StatusText(resp->status), keys, Quote(code));
    return Fail(settingsSyncError(code));
  }
  settings::SettingsMap stored;
  const nlohmann::json* list = env.is_object() && env.contains("data") && env["data"].is_object() &&
                                       env["data"].contains("settings") && env["data"]["settings"].is_array()
                                   ? &env["data"]["settings"]
                                   : nullptr;
  for (const auto& e : list ? *list : nlohmann::json::array()) {
    if (!e.is_object() || !e.value("key", nlohmann::json()).is_string() || !e.value("value", nlohmann::json()).is_string()) {
      stored.clear();
      break;
    }
    stored[e["key"].get<std::string>()] = e["value"].get<std::string>();
  }
  if (stored.empty()) {
    logging::L().Infof("settings sync: unusable main-till answer on {} — change refused", keys);
    return Fail(settingsSyncError(""));
  }
  return stored;
}

Status saveShopSettings(const Context& ctx, const Deps& deps, const std::map<std::string, std::string>& values,
                        const elevationCheck& check) {
  if (!deps.Settings) return Fail(Error("no settings store"));
  settings::SettingsMap local;
  std::map<std::string, std::string> outgoing;
  bool follows = !deps.SyncPrimaryURL(ctx).empty();
  for (const auto& [k, v] : values) (!follows || tillLocalKey(k) ? local[k] : outgoing[k]) = v;
  if (!outgoing.empty()) {
    bool approved = check.Outcome == elevationOutcome::kApproved;
    auto stored = applySettingsOnMain(ctx, deps, outgoing, check.ActorID.empty() ? "system" : check.ActorID,
                                      approved ? check.ApproverID : "", approved ? check.ApproverPIN : "");
    if (!stored) return Fail(stored.error());
    if (auto st = deps.Settings->SetMany(ctx, *stored); !st) {
      logging::L().Errorf("settings sync: local mirror failed (the main till holds the change; the next pull lands it): {}",
                          st.error());
    }
  }
  if (local.empty()) return Ok();
  return deps.Settings->SetMany(ctx, local);
}

bool respondSettingsSyncError(http::ResponseWriter& w, http::Request& r, const Error& err) {
  if (!Is(err, ErrSettingsSync)) return false;
  auto [key, status] = syncRefusal(err);
  logging::L().Infof("settings: shop-wide save refused: {}", err);
  render::RefuseText(w, l10n::T(l10n::RequestLocale(r), key), status);
  return true;
}

bool respondSettingsSyncPage(http::ResponseWriter& w, http::Request& r, const Error& err) {
  if (!Is(err, ErrSettingsSync)) return false;
  auto [key, status] = syncRefusal(err);
  render::RenderError(w, r, status, key, err);
  return true;
}

void redirectAfterDialog(http::ResponseWriter& w, http::Request& r, const std::string& target) {
  if (EqualFoldASCII(r.header().Get("HX-Request"), "true")) {
    w.header().Set("HX-Redirect", target);
    w.WriteHeader(200);
    return;
  }
  w.header().Set("Location", target);
  w.WriteHeader(303);
}

void dialogRefusal(http::ResponseWriter& w, http::Request& r, std::string_view key, const std::string& banner_page,
                   int status) {
  if (!EqualFoldASCII(r.header().Get("HX-Request"), "true")) return redirectAfterDialog(w, r, banner_page);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write("<p class=\"login-error\" role=\"alert\">" + tmpl::HTMLEscapeString(l10n::T(l10n::RequestLocale(r), key)) +
          "</p>")
      .Ignore("the client hung up; there is no one left to answer");
}

Status saveStateThrough(const Context& ctx, const Deps& deps, const SettingsKV& implied, const elevationCheck& check,
                        const RuntimeState& old_state, const RuntimeState& new_state) {
  if (!deps.Settings) return Fail(Error("no settings store"));
  SettingsKV next = StateKV(ctx, *deps.Settings, new_state);
  if (deps.SyncPrimaryURL(ctx).empty()) {
    if (auto st = deps.Settings->SetMany(ctx, settings::SettingsMap(next.begin(), next.end())); !st) return st;
    if (implied.empty()) return Ok();
    if (auto st = deps.Settings->SetMany(ctx, settings::SettingsMap(implied.begin(), implied.end())); !st) {
      logging::L().Errorf("settings: write implied keys: {}", st.error());
    }
    return Ok();
  }
  SettingsKV before = StateKV(ctx, *deps.Settings, old_state);
  std::map<std::string, std::string> shopwide;
  settings::SettingsMap local;
  for (const auto& [k, v] : next) {
    if (tillLocalKey(k)) {
      local[k] = v;
      continue;
    }
    auto was = before.find(k);
    if (was == before.end() || was->second != v) shopwide[k] = v;
  }
  for (const auto& [k, v] : implied) (tillLocalKey(k) ? local[k] : shopwide[k]) = v;
  if (!shopwide.empty()) {
    if (auto st = saveShopSettings(ctx, deps, shopwide, check); !st) return st;
  }
  return deps.Settings->SetMany(ctx, local);
}

Status updateRuntimeState(const Context& ctx, const Deps& deps, const std::function<void(RuntimeState&)>& change) {
  return updateRuntimeState(ctx, deps, elevationCheck{.Outcome = elevationOutcome::kAllowed},
                            [&change](const RuntimeState&, RuntimeState& next, SettingsKV&) {
                              change(next);
                              return Ok();
                            });
}

Status updateRuntimeState(const Context& ctx, const Deps& deps, const elevationCheck& check, const StateChange& change,
                          RuntimeState* installed) {
  if (!deps.Settings) return Fail(Error("no settings store"));
  std::lock_guard lock(state_save_mu);
  const RuntimeState old_state = deps.CurrentState();
  RuntimeState next = old_state;
  SettingsKV implied;
  if (auto st = change(old_state, next, implied); !st) return st;
  if (auto st = saveStateThrough(ctx, deps, implied, check, old_state, next); !st) return st;
  if (installed) {
    *installed = next;
    installed->ClearChangeMarkers();
  }
  deps.SetState(std::move(next));
  return Ok();
}

std::unique_lock<std::mutex> lockStateSaves() { return std::unique_lock(state_save_mu); }

std::optional<bool> parseBoolWord(std::string_view word) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == on) return true;
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == off) return false;
  }
  return std::nullopt;
}

std::string formField(http::Request& r, std::string_view key) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  return std::string(TrimSpace(r.form().Get(key)));
}

fiscalPostureKey resolveFiscalPostureKey(const Deps& deps, std::string_view key) {
  static constexpr std::string_view kFamilies[] = {"fiscal.signing_device_configured",
                                                   "fiscal.signing_device_failing_since"};
  auto concrete = [](std::string_view family, std::string_view code) {
    return std::string(family) + "." + ToLowerASCII(TrimSpace(code));
  };
  for (std::string_view family : kFamilies) {
    if (key == family) return {std::string(family), concrete(family, deps.CurrentState().Country)};
    if (key.size() > family.size() && key.starts_with(family) && key[family.size()] == '.') {
      return {std::string(family), concrete(family, key.substr(family.size() + 1))};
    }
  }
  return {std::string(key), std::string(key)};
}

}  // namespace cv::pages
