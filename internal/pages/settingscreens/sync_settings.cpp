// The main till's side of shop settings saved on another till: every key is
// checked and normalised here as the local screens would, the deciding user's
// rights are those this till holds, the deciding user proves themself (an
// approver by the PIN typed for the change, the signed-in actor by the proof
// this till handed the other till at their sign-in, or their PIN), and only
// then is the batch written, so a refused request changes nothing. "auth."
// keys (the sign-in rules) take only a PIN. A till holding a bearer cannot
// change the shop by naming a manager. Beside an approver, the operator who
// asked is recorded (and their own rights count) only when proven too.

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/storage_error.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/person_proof.h"
#include "internal/pages/papers/voucher_slip_text.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/settingscreens/settings_support.h"
#include "internal/pages/signing/fiscal_country_change.h"
#include "internal/pages/sync_apply.h"
#include "internal/settings/store.h"
#include "internal/syncstore/setting_scope.h"
#include "platform/http/http.h"

namespace cv::pages::settingscreens {

namespace {

using nlohmann::json;

// Answers the apply route with one settingsApply object per request, whose run() goes through the
// exchange from top to bottom. Entries are checked and collected in values_ and order_, then come
// the user lookups, the permission checks and the proofs. Past those it resets fiscal state if the
// country changes, writes the batch, audits it, derives the runtime state again and answers with
// what was stored. The helpers that look up users and rights write the error response themselves,
// so run() just returns when they fail. A new check belongs above the fiscal reset, the first step
// that changes anything.
constexpr int64_t kSettingsBodyCap = 256 * 1024;
constexpr size_t kMaxEntries = 50;
constexpr size_t kMaxKeyBytes = 200;
// Fifty values of this size would be 800 KiB, so the 256 KiB body cap is reached first: fewer than
// 16 full-size values fit in one request.
constexpr size_t kMaxValueBytes = 16 * 1024;

struct refusal {
  int status;
  std::string code, message;
};

// A missing member and one that is not a string both read as empty, so an actor_id sent as a
// number is refused like an absent one.
std::string trimmed(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? std::string(TrimSpace(it->get<std::string>())) : std::string();
}

// The checks of one entry by its base key; the value may be replaced by its
// normal form. flags: the request names the locale, the country, or touches
// fiscal settings.
struct entryFlags {
  bool locale = false, country = false, fiscal = false;
  // With two store.country entries the later one stays here, matching the value add() keeps for
  // the batch.
  std::string country_value;
};

// Returns nullopt when the entry may be stored. A family without a branch here passes unchanged;
// the caller has already made sure that the key is shop-wide.
std::optional<refusal> checkEntry(const std::string& family, std::string& value, entryFlags& f) {
  if (family == "store.name") {
    auto name = config::CheckStoreName(value);
    if (!name) {
      return refusal{400, std::string(syncStoreNameRefusalCode(name.error())), "store.name is not a valid shop name"};
    }
    value = *name;
  } else if (family == "store.locale") {
    f.locale = true;
  } else if (family == "store.country") {
    value = std::string(TrimSpace(value));
    f.country = true;
    f.country_value = value;
  } else if (family == "fiscal.system_of_record" || family == "fiscal.signing_device_configured") {
    f.fiscal = true;
  } else if (family == "receipt.voucher_slip_text") {
    auto text = papers::normalizeVoucherSlipText(value);
    if (!text) return refusal{422, "invalid_value", "receipt.voucher_slip_text over 4 lines / 160 characters"};
    value = *text;
  } else if (family == "fiscal.signing_override_actor" || family == "fiscal.signing_override_until" ||
             family == "fiscal.signing_override_reason") {
    // An empty value is let through so that another till can clear an override, which then needs
    // the fiscal right. Setting one is refused here.
    if (!value.empty()) {
      return refusal{400, "fiscal_not_settable",
                     "fiscal override state is managed via POST /api/fiscal/signing-override"};
    }
    f.fiscal = true;
  } else if (family == "fiscal.signing_device_failing_since") {
    // Refused even when empty, unlike the override keys above.
    return refusal{400, "fiscal_not_settable", "fiscal.signing_device_failing_since is not settable"};
  }
  return std::nullopt;
}

// Lives for one request and holds references to the caller's objects, so it is built and run
// within the handler and must not be kept.
class settingsApply {
 public:
  settingsApply(http::ResponseWriter& w, http::Request& r, const Deps& deps, const std::function<void(const Context&)>& rederive)
      : w_(w), r_(r), deps_(deps), rederive_(rederive), ctx_(r.context()) {}

  void run() {
    // When this returns nothing the response has already been written, so run() must not answer
    // again.
    auto till = acceptApplyTill(w_, r_, deps_, false);
    if (!till) return;
    till_ = std::move(*till);
    auto body = http::ReadAll(r_.body(), kSettingsBodyCap);
    // Parsing is told not to throw: bad JSON gives a discarded value and an unreadable or
    // oversized body gives null. Neither is an object, so the next test refuses both.
    json in = body ? json::parse(*body, nullptr, false) : json();
    if (!in.is_object() || !in.contains("settings") || !in["settings"].is_array()) return refuse({400, "invalid_body", "invalid body"});
    const json& list = in["settings"];
    if (list.empty() || list.size() > kMaxEntries) {
      return refuse({400, "invalid_body", "settings must hold 1 to 50 entries"});
    }
    std::string actor_id = trimmed(in, "actor_id"), approver_id = trimmed(in, "approver_id");
    entryFlags flags;
    for (const json& e : list) {
      if (!e.is_object() || !e.contains("key") || !e["key"].is_string() || !e.contains("value") ||
          !e["value"].is_string()) {
        return refuse({400, "invalid_body", "invalid body"});
      }
      std::string key(TrimSpace(e["key"].get<std::string>()));
      std::string value = e["value"].get<std::string>();
      // Sizes are in bytes and the key is measured after trimming: 200 bytes pass, 201 are
      // refused.
      if (key.empty() || key.size() > kMaxKeyBytes || value.size() > kMaxValueBytes) {
        return refuse({400, "invalid_body", "key or value missing or too long"});
      }
      // A bare fiscal key becomes the one stored for the country: on a DE till
      // "fiscal.signing_device_configured" turns into "fiscal.signing_device_configured.de".
      // Concrete is what gets stored, Family is what picks the check.
      fiscalPostureKey stored = resolveFiscalPostureKey(deps_, key);
      if (syncstore::ScopeOfSetting(stored.Concrete) != syncstore::SettingScope::kShopWide) {
        return refuse({400, "not_shop_wide", "not a shop-wide setting: " + key});
      }
      // This has to run before add(), because it may replace the value with its normal form.
      if (auto bad = checkEntry(stored.Family, value, flags)) return refuse(*bad);
      // One "auth." key marks the whole batch, so the harmless settings beside it need the PIN as
      // well.
      sensitive_ = sensitive_ || stored.Concrete.starts_with("auth.");
      add(stored.Concrete, std::move(value));
    }

    if (actor_id.empty()) return refuse({400, "unknown_actor", "actor_id required"});
    auto actor = user(actor_id, "actor lookup");
    // The outer optional is empty when the lookup failed and was answered; the inner one is empty
    // when there is no such user.
    if (!actor) return;
    if (!*actor) return refuse({400, "unknown_actor", "unknown actor"});
    std::optional<identity::UserRow> approver;
    if (!approver_id.empty()) {
      auto found = user(approver_id, "approver lookup");
      if (!found) return;
      if (!*found) return refuse({400, "unknown_approver", "unknown approver"});
      approver = **found;
    }
    // A named approver decides, otherwise the actor does. The reference points into locals of
    // run(), which stay put until it returns.
    const identity::UserRow& decider = approver ? *approver : **actor;
    if (!holds(decider, "settings")) return;
    // This right is asked of the actor even when an approver decides: a manager's approval does
    // not lend a cashier the right to touch fiscal settings.
    if (flags.fiscal && !holds(**actor, "fiscal_tse_override")) return;
    const std::string current = deps_.CurrentState().Country;
    bool country_change = flags.country && signing::countryChanging(current, flags.country_value);
    // A country change needs the fiscal right only where a signing device is configured; elsewhere
    // "settings" is enough at this point.
    if (country_change && signing::signingDeviceConfigured(ctx_, deps_) && !holds(**actor, "fiscal_tse_override")) {
      return;
    }
    auto text_of = [&](const char* key) {
      // The type is tested on a copy with a default first, because in[key] on an absent key would
      // add a null member to the request.
      return in.value(key, json()).is_string() ? in[key].get<std::string>() : std::string();
    };
    // The PIN is read from the decider's own field, so an actor_pin sent along with an approver is
    // ignored.
    const std::string pin = text_of(approver ? "approver_pin" : "actor_pin");
    const std::string actor_proof = trimmed(in, "actor_proof");
    // The sign-in proof speaks for the actor, so it is dropped when an approver decides and also
    // for "auth." keys. That leaves the PIN as the one way to prove the decider.
    const std::string proof = approver || sensitive_ ? std::string() : actor_proof;
    auto proven = personProven(ctx_, deps_, till_, decider.ID, pin, proof);
    // An error means the proof could not be checked and answers as a server error; a clean "no"
    // below is a 403.
    if (!proven) return serverError("proof check", proven.error());
    if (!*proven) {
      logging::L().Infof("sync settings: change by {} ({}) from {} refused — no proof of the person{}", decider.ID,
                         decider.Role, till_.Name, sensitive_ ? " (auth. settings take a PIN)" : "");
      return refuse({403, "proof_required", "the change needs the person's PIN or sign-in proof"});
    }
    // Beside an approver the operator who asked is named only when proven
    // too, and a change that rests on their own right needs them proven.
    bool actor_proven = !approver;
    if (approver && !actor_proof.empty() && !sensitive_) {
      // The PIN is left empty because the one in the request is the approver's and says nothing
      // about the actor.
      auto p = personProven(ctx_, deps_, till_, (*actor)->ID, "", actor_proof);
      if (!p) return serverError("proof check", p.error());
      actor_proven = *p;
    }
    // holds() above looked only at the rights of the user the request names; here that name has to
    // be backed by a proof. A country change counts even when no signing device is configured.
    if (!actor_proven && (flags.fiscal || country_change)) {
      logging::L().Infof("sync settings: change by {} from {} refused — no proof of {}, whose own right it needs",
                         decider.ID, till_.Name, (*actor)->ID);
      return refuse({403, "proof_required", "the change needs the person's PIN or sign-in proof"});
    }
    if (country_change) {
      // A locale sent with the country wins. Otherwise the derived one joins the batch, so it is
      // written, audited and answered like an entry the other till sent.
      if (!flags.locale) {
        std::string derived =
            derivedLocaleFor(ctx_, deps_, flags.country_value, deps_.CurrentState().Locale);
        if (!derived.empty()) add("store.locale", std::move(derived));
      }
      // Goes before the write, so a failed reset leaves the old country stored. A fiscal value
      // sent in the same batch is written after the reset and is not cleared by it.
      if (auto st = signing::clearFiscalStateForCountryChange(ctx_, deps_, (*actor)->ID, flags.country_value); !st) {
        return serverError("fiscal reset", st.error());
      }
    }
    settings::SettingsMap batch(values_.begin(), values_.end());
    if (auto st = deps_.Settings->SetMany(ctx_, batch); !st) return serverError("write", st.error());

    std::string keys;
    json answer = json::array();
    for (const auto& [k, v] : order_) {
      // order_ gives just the sequence; its second member stays empty and the value comes from
      // values_. With sale.x sent as "1" and then "2", the answer has sale.x once, in its first
      // place, with "2".
      const std::string& value = values_.at(k);
      answer.push_back({{"key", k}, {"value", value}});
      keys += (keys.empty() ? "" : ", ") + k;
      // The row names the decider as actor. The person who asked is added only when an approver
      // decided and the asker was proven; otherwise that field stays empty.
      auto st = audit::AuditRepo().InsertAuditElevated(
          ctx_, *deps_.Db,
          {.ActorID = decider.ID, .EntityType = "settings", .EntityID = k, .Action = "setting_changed_via_till",
           .CreatedAt = FormatRFC3339Local(clock::Now())},
          approver && actor_proven ? (*actor)->ID : std::string(),
          json{{"via", "till-sync"}, {"till", till_.Name}, {"till_id", till_.ID}, {"value", value}});
      // The settings are already stored by now, so a failed audit row is logged and the request
      // still succeeds.
      if (!st) logging::L().Errorf("sync settings: audit of {} from {} failed: {}", k, till_.Name, st.error());
    }
    // The codes and the shop's rate first, so that the state derived below
    // and the sale engines carry the rate the country brought.
    if (country_change) {
      // A rate in the batch is kept as the shop's choice: FR sent with 8.5 stays at 8.5. Without
      // one the rate follows the country, so a shop at 20 that moves to DE ends at 19.
      followCountryTaxCodes(ctx_, deps_, flags.country_value,
                            values_.contains("store.tax_rate") ? countrytax::ShopRate::kChosen
                                                               : countrytax::ShopRate::kFollow);
    }
    if (rederive_) rederive_(ctx_);
    if (country_change) startCustomerPhoneE164BackfillForCountryChange(deps_);
    static const std::vector<std::string> kAdmin{"admin"};
    deps_.NudgeLink(kAdmin);
    logging::L().Infof("sync settings: {} applied from {} by {}", keys, till_.Name, decider.ID);
    // The asking till keeps these values in place of the ones it sent, which is how a trimmed name
    // or a derived locale gets back to it.
    writeSyncData(w_, json{{"settings", answer}});
  }

 private:
  // A later entry of the same key wins; the answer keeps the first place.
  void add(const std::string& key, std::string value) {
    // emplace is given a copy, so value is still whole for the overwrite below when the key is
    // already there.
    if (values_.emplace(key, value).second) {
      order_.emplace_back(key, "");
    } else {
      values_[key] = std::move(value);
    }
  }

  // Tells three outcomes apart: nullopt for a failed lookup that is already answered, an empty
  // inner optional for an unknown user, and the row itself.
  std::optional<std::optional<identity::UserRow>> user(const std::string& id, std::string_view step) {
    auto u = deps_.AuthSvc->Repo().GetUser(ctx_, *deps_.Db, id);
    if (!u) {
      serverError(step, u.error());
      return std::nullopt;
    }
    return *u;
  }

  // False means the response is written, as 403 for a missing right or 500 for a failed lookup, so
  // callers just return. An inactive user holds nothing, whatever their role allows.
  bool holds(const identity::UserRow& u, std::string_view permission) {
    bool ok = false;
    if (u.IsActive) {
      auto has = deps_.AuthSvc->Repo().HasPermission(ctx_, *deps_.Db, u.Role, permission);
      if (!has) {
        serverError("permission check", has.error());
        return false;
      }
      ok = *has;
    }
    if (!ok) {
      logging::L().Infof("sync settings: change by {} ({}) from {} refused — no {} on the main till", u.ID, u.Role,
                         till_.Name, permission);
      refuse({403, "forbidden", "actor may not make this change"});
    }
    return ok;
  }

  void refuse(const refusal& r) { writeSyncError(w_, r.status, r.code, r.message); }

  void serverError(std::string_view step, const Error& err) {
    logging::L().Errorf("sync settings from {}: {}: {}", till_.Name, step, err);
    // A full disk gets its own status and code, so the other till can tell it from a general
    // failure.
    if (db::IsNoSpace(err)) return refuse({507, "storage_full", "the main till's disk is full"});
    refuse({500, "server_error", "server error"});
  }

  http::ResponseWriter& w_;
  http::Request& r_;
  const Deps& deps_;
  const std::function<void(const Context&)>& rederive_;
  const Context& ctx_;
  fleet::TillRow till_;
  std::map<std::string, std::string> values_;
  std::vector<std::pair<std::string, std::string>> order_;
  bool sensitive_ = false;
};

}  // namespace

// An error that is neither too long nor invalid, such as the one for an empty name, falls through
// to "store_name_required".
std::string_view syncStoreNameRefusalCode(const Error& err) {
  if (Is(err, config::ErrStoreNameTooLong)) return "store_name_too_long";
  if (Is(err, config::ErrStoreNameInvalid)) return "store_name_invalid_chars";
  return "store_name_required";
}

// The handler keeps a pointer to deps, which must outlive the router, and owns rederive, whose
// reference each settingsApply borrows while it runs.
void registerSyncSettings(auth::Router& router, const Deps& deps, std::function<void(const Context&)> rederive) {
  router.Handle("POST /api/sync/settings/apply",
                [d = &deps, rederive = std::move(rederive)](http::ResponseWriter& w, http::Request& r) {
                  settingsApply(w, r, *d, rederive).run();
                },
                auth::RoutePolicy{.access = auth::Access::kPeer, .body_cap = kSettingsBodyCap});
}

}  // namespace cv::pages::settingscreens
