/*
 * Answers the posts of the settings cards: payments, order numbers, device behaviour, catalogue
 * switches, barcode types and telemetry. Apart from leaving to the OS, a handler reads its form,
 * passes permitOrPrompt, saves, writes an audit row and answers, in that order. Shop-wide keys go
 * through saveShopSettings, while fields of the running state go through updateRuntimeState,
 * mostly by way of saveStateCard. The payment and order cards answer with small HTML fragments;
 * the others use the common settings answer. Similar cards share one handler that is fed from a
 * static table.
 */
#include "internal/pages/settingscreens/settings_cards.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "catimport/barcode/barcode.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/shell.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/settingscreens/country_settings_page.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/selforder/kiosk_devices.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/setting_words.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::settingscreens {

namespace {

// The accepted word is stored as it is and also ends the translation key
// "settings.order_no.scheme_" used in the prompt. A new scheme therefore needs a text under that
// key and a mention in the refusal of orderNoScheme.
constexpr std::string_view kOrderNoSchemes[] = {"trading_period_reset", "lifetime_no_reset"};

// Decimal digits with an optional sign, the whole text.
std::optional<int64_t> wholeNumber(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so a leading plus is dropped first. A lone "+"
  // becomes empty and is refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end pointer must reach the end of the text, or trailing characters would pass unnoticed:
  // "15" gives 15, while "15 min" stops after the 5 and gives nullopt. A number too large for
  // int64_t sets ec and is refused too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// What a card hands to the permission step: the prompt's action, target,
// summary and the fields its retry carries.
struct cardPrompt {
  // action and target are views, so the text behind them must live until permitOrPrompt returns.
  // Building the prompt inside the call's argument list ensures that even for a joined string, as
  // paymentsFee does for its target.
  std::string_view action;
  std::string_view target;
  std::string summary;
  std::vector<elevationHiddenField> hidden;
};

// The check of the "settings" right or a manager's PIN; none after the prompt was answered.
std::optional<elevationCheck> permitOrPrompt(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                             const cardPrompt& p) {
  // The PIN comes from the posted form, so the form has to be parsed by now; post does that before
  // it runs a handler. On a refusal the prompt is already the answer, and a caller that gets
  // nullopt must return without writing anything more.
  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome != elevationOutcome::kRefused) return check;
  renderElevationPrompt(w, r, p.action, p.target, p.summary, p.hidden, check);
  return std::nullopt;
}

void cardCouldNotSave(http::ResponseWriter& w, http::Request& r, std::string_view what, const Error& err) {
  // Errors of the shop-wide save get their own answer first. The general one would otherwise write
  // a second response, so the early return matters.
  if (respondSettingsSyncError(w, r, err)) return;
  CouldNotSave(w, r, what, err);
}

// ---- Payment and order cards: their answers land in the card's message line.

void cardFragment(http::ResponseWriter& w, int status, std::string_view html) {
  // The header has to be set before WriteHeader, which sends the headers off with the status.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(html).Ignore("the client hung up; there is no one left to answer");
}

void savedFragment(http::ResponseWriter& w, http::Request& r) {
  cardFragment(
      w, 200,
      "<span>✓ " + tmpl::HTMLEscapeString(l10n::T(l10n::RequestLocale(r), "plugins.settings.saved")) + "</span>");
}

// The text is escaped here, so callers hand it over plain; escaping it beforehand would show the
// entities to the user. The status stays 200 unless the caller names another.
void errorFragment(http::ResponseWriter& w, std::string_view text, int status = 200) {
  cardFragment(w, status, "<span class=\"error\">✗ " + tmpl::HTMLEscapeString(text) + "</span>");
}

// A failed save of a card whose answer is a fragment.
void respondSettingsSyncFragment(http::ResponseWriter& w, http::Request& r, std::string_view what, const Error& err) {
  std::string locale = l10n::RequestLocale(r);
  // Errors from outside the shop-wide save are local failures. A full disk is tried first because
  // it has its own answer, and what is left is logged and answered with status 500.
  if (!Is(err, ErrSettingsSync)) {
    if (answerIfNoSpace(w, r, err, "settings")) return;
    // The cause stays in the log; the card says that nothing was saved.
    logging::L().Errorf("settings: save {}: {}", what, err);
    return errorFragment(w, l10n::T(locale, writeErrorKey(err, "settings.error.save_failed")).str(), 500);
  }
  std::string_view code = err.code();
  logging::L().Infof("settings: shop-wide save refused: {}", err);
  // This refusal leaves as a plain 403 instead of a fragment, unlike the other refusal codes
  // below, which are answered with status 200 and an error text.
  if (code == "forbidden") {
    return http::PlainError(w, l10n::T(locale, "settings.error.main_till_refused").str(), 403);
  }
  // An error without a code is treated like an unreachable main till. A code that is not listed
  // here falls through to the general "refused" text, so a new code still gets a message.
  std::string_view key = code == "main_till_unreachable" || code.empty() ? "settings.error.main_till_unreachable"
                         : code == "not_supported_via_sync"                ? "settings.error.change_on_main_till"
                                                                           : "settings.error.main_till_refused";
  errorFragment(w, l10n::T(locale, key).str());
}

// Saves one shop-wide key of a fragment card, audits and answers.
void saveOneFragment(http::ResponseWriter& w, http::Request& r, const Deps& deps, const elevationCheck& check,
                     const std::string& key, const std::string& value, std::string_view action,
                     const nlohmann::json& details, const std::function<void()>& publish = nullptr) {
  // Nothing is published or audited unless the save succeeded, so the running screens and the
  // audit log do not report a value that was refused.
  if (auto st = saveShopSettings(r.context(), deps, {{key, value}}, check); !st) {
    return respondSettingsSyncFragment(w, r, key, st.error());
  }
  // publish hands the new value to code that keeps its own copy in memory. It is optional, and
  // cards without such a copy leave it out.
  if (publish) publish();
  settingsAudit(r, deps, check, "settings", key, action, details);
  savedFragment(w, r);
}

void paymentsDefault(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  std::string method = formField(r, "method");
  // The hidden field carries the method into the retry, so the post that comes back with a PIN
  // repeats the same choice and runs through this handler from the start.
  auto check = permitOrPrompt(w, r, deps,
                              {"/api/settings/payments-default", "#pay-default-msg",
                               l10n::Tf(locale, "elevation.summary.payments_default", method), {{"method", method}}});
  if (!check) return;
  saveOneFragment(w, r, deps, *check, "payments.default_method", method, "payments_default_changed",
                  {{"method", method}});
}

void paymentsFee(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  std::string method = formField(r, "method");
  if (method.empty()) return errorFragment(w, "method", 400);
  std::string percent = formField(r, "percent"), fixed = formField(r, "fixed");
  int decimals = l10n::ActiveCurrency().Decimals;
  // An empty field means no fee of that kind, not an error. The fixed part is parsed with the
  // decimals of the active currency and kept in minor units as a whole number.
  Result<int64_t> bp = percent.empty() ? Result<int64_t>(0) : l10n::ParsePercentBP(percent);
  Result<int64_t> minor = fixed.empty() ? Result<int64_t>(0) : l10n::ParseMoneyMajor(fixed, decimals);
  // The two results are tested before they are dereferenced, so the order of these conditions
  // matters. The percentage is held in basis points, where 10000 is 100 percent; both ends of the
  // range, 0 and 10000, are allowed.
  if (!bp || !minor || *bp < 0 || *bp > 10000 || *minor < 0) return errorFragment(w, "range", 400);
  // The summary shows the parsed amounts, but the hidden fields carry the text as it was typed.
  // The retry therefore parses and checks the same input again instead of relying on numbers from
  // the prompt.
  auto check =
      permitOrPrompt(w, r, deps,
                     {"/api/settings/payments-fee", "#fee-msg-" + method,
                      l10n::Tf(locale, "elevation.summary.payments_fee", method, formatBPAsPercent(*bp),
                                l10n::FormatMajorPlain(*minor, decimals)),
                      {{"method", method},
                       {"percent", std::string(r.form().Get("percent"))},
                       {"fixed", std::string(r.form().Get("fixed"))}}});
  if (!check) return;
  // Doubled braces are fmt's way to print one brace. With a fee of 150 basis points and 20 minor
  // units the stored text is {"bp":150,"fixed":20}, kept under a key that ends in the method's
  // name.
  std::string value = fmt::format("{{\"bp\":{},\"fixed\":{}}}", *bp, *minor);
  saveOneFragment(w, r, deps, *check, "payments.fee." + method, value, "payments_fee_changed",
                  {{"method", method}, {"percent_bp", *bp}, {"fixed_minor", *minor}});
}

void orderNoScheme(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  std::string scheme = formField(r, "scheme");
  // The check comes before the prompt, so nobody is asked for a PIN for a word that would be
  // refused anyway. It also keeps the translation key below limited to known endings.
  if (!oneOf(scheme, kOrderNoSchemes)) {
    return http::PlainError(w, "scheme must be trading_period_reset or lifetime_no_reset", 400);
  }
  auto check = permitOrPrompt(w, r, deps,
                              {"/api/settings/order-no-scheme", "#order-no-scheme-msg",
                               l10n::Tf(locale, "elevation.summary.order_no_scheme",
                                         l10n::T(locale, "settings.order_no.scheme_" + scheme).str()),
                               {{"scheme", scheme}}});
  if (!check) return;
  saveOneFragment(w, r, deps, *check, "sale.display_no_scheme", scheme, "order_no_scheme_changed",
                  {{"scheme", scheme}});
}

void orderTypePrompt(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  std::string mode = formField(r, "mode");
  if (!oneOf(mode, kOrderTypePromptModes)) {
    return http::PlainError(w, "mode must be top, before_item, at_pay, or off", 400);
  }
  auto check = permitOrPrompt(w, r, deps,
                              {"/api/settings/order-type-prompt", "#order-type-prompt-msg",
                               l10n::Tf(locale, "elevation.summary.order_type_prompt",
                                         l10n::T(locale, "settings.order_type_prompt.mode_" + mode).str()),
                               {{"mode", mode}}});
  if (!check) return;
  // The callback holds its own copy of mode and runs after the save, so a failed save leaves the
  // rendering code with the mode it had.
  saveOneFragment(w, r, deps, *check, "sale.order_type_prompt", mode, "order_type_prompt_changed", {{"mode", mode}},
                  [mode] { render::InitOrderTypePromptMode(mode); });
}

// ---- Runtime-state cards ----------------------------------------------------

// One field of the runtime state: saved under the state-save lock, installed,
// its effect applied, audited, answered.
void saveStateCard(http::ResponseWriter& w, http::Request& r, const Deps& deps, const elevationCheck& check,
                   std::string_view key, std::string_view action, const nlohmann::json& details,
                   const std::function<void(RuntimeState&)>& change, const std::function<void()>& effect = nullptr) {
  // change edits the next state inside updateRuntimeState, so a card sets its own field and leaves
  // the others as they are. Setting the field on a copy read earlier could undo a change saved in
  // between.
  auto st = updateRuntimeState(r.context(), deps, check,
                               [&change](const RuntimeState&, RuntimeState& next, SettingsKV&) {
                                 change(next);
                                 return Ok();
                               });
  if (!st) return cardCouldNotSave(w, r, key, st.error());
  // The effect comes after the save, so a failed save does not reach the running services. The
  // audit row is written last, once the change is in force.
  if (effect) effect();
  settingsAudit(r, deps, check, "settings", key, action, details);
  settingsRespondSaved(w, r, check);
}

// The number and its unit for a prompt, or the "off" text for 0.
std::string amountText(std::string_view locale, int64_t n, std::string_view unit_key, std::string_view off_key) {
  // Zero is a setting of its own here, "off", and not an amount: 0 gives the off text, while 15
  // gives "15" followed by the translated unit.
  if (n == 0) return l10n::T(locale, off_key).str();
  return std::to_string(n) + " " + l10n::T(locale, unit_key).str();
}

void idleLock(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  auto minutes = wholeNumber(formField(r, "minutes"));
  // Both limits are allowed, and 0 switches the lock off. Text that is no whole number is refused
  // in the same way as one out of range.
  if (!minutes || *minutes < 0 || *minutes > 480) return http::PlainError(w, "minutes must be between 0 and 480", 400);
  int64_t n = *minutes;
  auto check = permitOrPrompt(
      w, r, deps,
      {"/api/settings/idle-lock", "#idle-lock-msg",
       l10n::Tf(locale, "elevation.summary.idle_lock",
                 amountText(locale, n, "settings.idle_lock.minutes", "settings.idle_lock.off")),
       {{"minutes", std::string(r.form().Get("minutes"))}}});
  if (!check) return;
  // The new time goes to three places: the stored state, the auth service if there is one, and the
  // rendering code. Leaving one out would let the page and the lock itself work with different
  // times until they are loaded again.
  saveStateCard(
      w, r, deps, *check, "auth.idle_lock_minutes", "idle_lock_changed", {{"minutes", n}},
      [n](RuntimeState& s) { s.IdleLockMinutes = n; },
      [&deps, n] {
        if (deps.AuthSvc) deps.AuthSvc->SetIdleLockMinutes(n);
        render::InitIdleLock(n);
      });
}

void kioskIdleReset(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  auto seconds = wholeNumber(formField(r, "seconds"));
  if (!seconds || *seconds < 0 || *seconds > 600) return http::PlainError(w, "seconds must be between 0 and 600", 400);
  int64_t n = *seconds;
  auto check = permitOrPrompt(
      w, r, deps,
      {"/api/settings/kiosk-idle-reset", "#kiosk-idle-reset-msg",
       l10n::Tf(locale, "elevation.summary.kiosk_idle_reset",
                 amountText(locale, n, "settings.kiosk_idle_reset.seconds", "settings.kiosk_idle_reset.off")),
       {{"seconds", std::string(r.form().Get("seconds"))}}});
  if (!check) return;
  // No effect is passed, so this handler's work ends with the saved and installed state; unlike
  // the idle lock, it informs no other service.
  saveStateCard(w, r, deps, *check, "kiosk.idle_reset_seconds", "kiosk_idle_reset_changed", {{"seconds", n}},
                [n](RuntimeState& s) { s.KioskIdleResetSeconds = n; });
}

// A route that takes one word of a fixed list into one state field.
struct wordCard {
  // The target names the message line of the card, and label_prefix plus the chosen word forms the
  // translation key of the label. For the window card, "settings.display.window_mode_" and "kiosk"
  // give "settings.display.window_mode_kiosk".
  std::string_view path, target, summary_key, label_prefix, refusal, key, action;
  std::span<const std::string_view> words;
  // A pointer to member tells the shared handler which text field of the state to write, so one
  // function serves several cards.
  std::string RuntimeState::*field;
};

void wordStateCard(http::ResponseWriter& w, http::Request& r, const Deps& deps, const wordCard& c) {
  std::string locale = l10n::RequestLocale(r);
  std::string mode = formField(r, "mode");
  if (!oneOf(mode, c.words)) return http::PlainError(w, std::string(c.refusal), 400);
  auto check = permitOrPrompt(w, r, deps,
                              {c.path, c.target,
                               l10n::Tf(locale, c.summary_key,
                                         l10n::T(locale, std::string(c.label_prefix) + mode).str()),
                               {{"mode", mode}}});
  if (!check) return;
  // The window card is recognised by its field, not by its path. It is the one word card with a
  // side effect outside the stored state.
  bool window = c.field == &RuntimeState::WindowMode;
  if (window) {
    // The window changes before the mode is stored: a save that fails later
    // leaves the window as chosen and the stored mode as it was.
    if (auto st = deps.WindowCtl ? deps.WindowCtl->ApplyMode(mode) : Ok(); !st) {
      logging::L().Errorf("window mode apply {}: {}", mode, st.error());
      return http::PlainError(w, "could not apply window mode", 500);
    }
  }
  // The change flag is set for the window card alone. Capturing by reference is enough here
  // because the lambda is used during this call, while mode, window and c still exist.
  saveStateCard(w, r, deps, *check, c.key, c.action, {{"mode", mode}}, [&](RuntimeState& s) {
    s.*c.field = mode;
    if (window) s.WindowModeChanged = true;
  });
}

void launchOnStartup(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  auto on = parseBoolWord(formField(r, "enabled"));
  if (!on) return http::PlainError(w, "enabled must be a boolean", 400);
  bool enabled = *on;
  auto check = permitOrPrompt(w, r, deps,
                              {"/api/settings/launch-on-startup", "#launch-on-startup-msg",
                               l10n::T(locale, enabled ? "elevation.summary.launch_on_startup_on"
                                                        : "elevation.summary.launch_on_startup_off")
                                   .str(),
                               {{"enabled", std::string(r.form().Get("enabled"))}}});
  if (!check) return;
  // The flag is set along with the value, even when the posted value equals the stored one. It
  // records that a choice was made here, which the boolean alone could not tell.
  saveStateCard(w, r, deps, *check, "display.launch_on_startup", "launch_on_startup_changed", {{"enabled", enabled}},
                [enabled](RuntimeState& s) {
                  s.LaunchOnStartup = enabled;
                  s.LaunchOnStartupChanged = true;
                });
}

// Every device made a kiosk loses the kiosk basket at once; the till's own
// screen stays one.
void forgetKioskDevicesCard(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  auto check = permitOrPrompt(w, r, deps,
                              {"/api/settings/kiosk-devices/forget", "#kiosk-devices-msg",
                               l10n::T(locale, "elevation.summary.kiosk_devices_forget").str(),
                               {}});
  if (!check) return;
  // The count is taken before the devices are forgotten, because the audit row reports how many
  // were known and that number would be gone afterwards.
  const size_t known = selforder::kioskDeviceCount(r.context(), deps);
  if (auto st = selforder::forgetKioskDevices(r.context(), deps); !st) {
    return cardCouldNotSave(w, r, selforder::kKioskDevicesSetting, st.error());
  }
  settingsAudit(r, deps, *check, "settings", selforder::kKioskDevicesSetting, "kiosk_devices_forgotten",
                {{"devices", known}});
  settingsRespondSaved(w, r, *check);
}

void exitToOS(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // This route does not use permitOrPrompt: it wants a manager's PIN on each call, even from a
  // user who holds the settings right. Too many attempts are answered with 429, other failures of
  // the PIN check with 403.
  std::string pin = formField(r, "manager_pin");
  if (pin.empty()) return http::PlainError(w, "manager PIN required", 403);
  if (!deps.AuthSvc) return http::PlainError(w, "manager PIN required", 403);
  auto manager = deps.AuthSvc->AuthorizeManager(r.context(), pin);
  if (!manager) {
    return http::PlainError(w, "manager PIN required", Is(manager.error(), auth::ErrTooManyAttempts) ? 429 : 403);
  }
  // The row names the manager whose PIN was given, not the user who is signed in. A failed write
  // is logged and does not change the answer, since the window may already have been left.
  auto audit = [&](const nlohmann::json& details, std::string_view what) {
    Status st = writeAudit(r.context(), *deps.Db, manager->ID, "", "settings", "-", "exit_to_os", details);
    if (!st) logging::L().Errorf("{}: {}", what, st.error());
  };
  // Without a window control there is nothing to leave, and the call counts as done: it is audited
  // and answered with 204.
  Status st = deps.WindowCtl ? deps.WindowCtl->ExitToOS() : Ok();
  if (!st) {
    logging::L().Errorf("exit to OS: {}", st.error());
    if (Is(st.error(), ErrKioskAppliance)) return http::PlainError(w, "window control unavailable: kiosk_appliance", 503);
    // An unconfirmed exit is audited although it answers 503, because the attempt was made and its
    // result is unknown. The other failures leave no audit row.
    if (Is(st.error(), ErrShellNotConfirmed)) {
      audit({{"confirmed", false}}, "exit-to-os audit (unconfirmed)");
      return http::PlainError(w, "window control unavailable: not_confirmed", 503);
    }
    if (Is(st.error(), ErrNoDesktopShell)) return http::PlainError(w, "window control unavailable: no_shell", 503);
    return http::PlainError(w, "could not exit to OS", 500);
  }
  audit(nullptr, "exit-to-os audit");
  w.WriteHeader(204);
}

// ---- Catalogue, stock, barcode and telemetry --------------------------------

struct switchCard {
  // A card picks one of two summaries by the posted value, so the prompt tells the manager whether
  // the switch goes on or off.
  std::string_view path, target, summary_on, summary_off, key, action;
};

void switchShopSetting(http::ResponseWriter& w, http::Request& r, const Deps& deps, const switchCard& c) {
  std::string locale = l10n::RequestLocale(r);
  auto on = parseBoolWord(formField(r, "enabled"));
  if (!on) return http::PlainError(w, "enabled must be a boolean", 400);
  bool enabled = *on;
  auto check = permitOrPrompt(w, r, deps,
                              {c.path, c.target, l10n::T(locale, enabled ? c.summary_on : c.summary_off).str(),
                               {{"enabled", std::string(r.form().Get("enabled"))}}});
  if (!check) return;
  std::string key(c.key);
  // This key is a field of the running state, so it takes the state path, where the new value is
  // installed as well as stored. The other switches are plain shop-wide keys saved as "1" or "0".
  if (key == "pos.allow_negative_inventory") {
    return saveStateCard(w, r, deps, *check, key, c.action, {{"enabled", enabled}},
                         [enabled](RuntimeState& s) { s.AllowNegativeInventory = enabled; });
  }
  if (auto st = saveShopSettings(r.context(), deps, {{key, enabled ? "1" : "0"}}, *check); !st) {
    return cardCouldNotSave(w, r, key, st.error());
  }
  settingsAudit(r, deps, *check, "settings", key, c.action, {{"enabled", enabled}});
  settingsRespondSaved(w, r, *check);
}

bool knownSymbology(std::string_view id) {
  const barcode::Registry& registry = barcode::Shared();
  const auto& all = registry.entries();
  return std::any_of(all.begin(), all.end(), [id](const auto& s) { return s.ID == id; });
}

void barcodeSymbology(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  std::string id = formField(r, "id");
  // The id becomes part of a translation key and of the stored list, so it must match a registry
  // entry exactly before it is used further.
  if (!knownSymbology(id)) return http::PlainError(w, "unknown barcode symbology", 400);
  auto on = parseBoolWord(formField(r, "enabled"));
  if (!on) return http::PlainError(w, "enabled must be a boolean", 400);
  bool enabled = *on;
  std::string name = l10n::T(locale, "barcode.symbology." + id).str();
  auto check = permitOrPrompt(w, r, deps,
                              {"/api/settings/barcode-symbology", "#barcode-symbologies-msg",
                               l10n::Tf(locale,
                                         enabled ? "elevation.summary.barcode_symbology_on"
                                                 : "elevation.summary.barcode_symbology_off",
                                         name),
                               {{"id", id}, {"enabled", std::string(r.form().Get("enabled"))}}});
  if (!check) return;
  if (!deps.Db) return http::PlainError(w, "could not save", 500);
  const Context& ctx = r.context();
  settings::SettingsRepo repo(*deps.Db);
  // Both save paths below report through this lambda. Switching off the last enabled type is a
  // mistake in the request and gets 400, while other errors are treated as a failed save.
  auto refuse = [&](const Error& err) {
    if (Is(err, settings::ErrBarcodeSymbologyRequired)) {
      return http::PlainError(w, "at least one barcode type must stay enabled", 400);
    }
    cardCouldNotSave(w, r, "barcode_enabled_symbologies", err);
  };
  // A till that follows a main till must not change its own list first. It works out the new list,
  // sends it as a JSON array, and drops its cached list once the main till has accepted. A till
  // without a main till writes the change straight to its own database.
  if (!deps.SyncPrimaryURL(ctx).empty()) {
    // The list the main till gets is this till's own list with the change.
    auto next = repo.NextBarcodeSymbologySet(ctx, repo.handle(), id, enabled);
    if (!next) return refuse(next.error());
    if (auto st = saveShopSettings(ctx, deps, {{"barcode_enabled_symbologies", nlohmann::json(*next).dump()}}, *check);
        !st) {
      return refuse(st.error());
    }
    repo.InvalidateBarcodeSymbologies();
  } else if (auto next = repo.SetBarcodeSymbologyEnabled(ctx, repo.handle(), id, enabled); !next) {
    return refuse(next.error());
  }
  settingsAudit(r, deps, *check, "settings", "barcode_enabled_symbologies", "barcode_symbology_changed",
                {{"id", id}, {"enabled", enabled}});
  settingsRespondSaved(w, r, *check);
}

void telemetry(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  // A ticked box posts "on"; the value is taken as posted.
  std::string posted(r.form().Get("optIn"));
  // An unticked box is not posted at all, so a missing field means off. Values other than "on" and
  // "1" are read as off too, and telemetry is not switched on by an unexpected word.
  bool on = posted == "on" || posted == "1";
  auto check = permitOrPrompt(
      w, r, deps,
      {"/api/settings/telemetry", "#telemetry-msg",
       l10n::T(locale, on ? "elevation.summary.telemetry_on" : "elevation.summary.telemetry_off").str(),
       {{"optIn", posted}}});
  if (!check) return;
  // This key is stored as "true" or "false", unlike the switches above, which store "1" or "0".
  // Code that reads it has to expect these words.
  std::string value = on ? "true" : "false";
  if (auto st = saveShopSettings(r.context(), deps, {{"marketplace.telemetry_opt_in", value}}, *check); !st) {
    if (respondSettingsSyncError(w, r, st.error())) return;
    return LogAndLocalizedError(w, r, 500, "settings.error.save_failed", "settings_telemetry", st.error());
  }
  settingsAudit(r, deps, *check, "settings", "marketplace.telemetry_opt_in", "telemetry_opt_in_changed",
                {{"opt_in", value}});
  settingsRespondSaved(w, r, *check);
}

// Wraps a handler so that its form is parsed before it runs. The route itself asks for a signed-in
// user; the right to change settings is checked inside the handler. deps is held by reference, so
// it must outlive the router, while the handler is copied into the route.
template <class F>
void post(auth::Router& router, std::string_view path, const Deps& deps, F handler) {
  router.Handle(
      "POST " + std::string(path),
      [&deps, handler](http::ResponseWriter& w, http::Request& r) {
        r.ParseForm().Ignore(
            "a body that does not parse reads as an empty form, which the checks below treat as missing");
        handler(w, r, deps);
      },
      auth::kSignedInRoute);
}

}  // namespace

void registerPaymentOrderSettings(auth::Router& router, const Deps& deps) {
  post(router, "/api/settings/payments-default", deps, paymentsDefault);
  post(router, "/api/settings/payments-fee", deps, paymentsFee);
  post(router, "/api/settings/order-no-scheme", deps, orderNoScheme);
  post(router, "/api/settings/order-type-prompt", deps, orderTypePrompt);
}

void registerDeviceSettings(auth::Router& router, const Deps& deps) {
  // The cards are static because the routes keep pointers to them long after this function has
  // returned. A local without static would leave those pointers dangling at the first request.
  static const wordCard kiosk_payment{"/api/settings/kiosk-payment-mode",
                                      "#kiosk-payment-mode-msg",
                                      "elevation.summary.kiosk_payment_mode",
                                      "settings.kiosk.payment_mode.",
                                      "mode must be kiosk or counter",
                                      "kiosk.payment_mode",
                                      "kiosk_payment_mode_changed",
                                      kKioskPaymentModes,
                                      &RuntimeState::KioskPaymentMode};
  static const wordCard window{"/api/settings/window-mode",
                               "#window-mode-msg",
                               "elevation.summary.window_mode",
                               "settings.display.window_mode_",
                               "mode must be one of fullscreen, kiosk, maximized, normal",
                               "display.window_mode",
                               "window_mode_changed",
                               kWindowModes,
                               &RuntimeState::WindowMode};
  static const wordCard browsing{"/api/settings/browsing-mode",
                                 "#browsing-mode-msg",
                                 "elevation.summary.browsing_mode",
                                 "settings.sell_screen.browsing_mode_",
                                 "mode must be one of category_tabs, all_filter_chips, strip_overflow",
                                 "sale.browsing_mode",
                                 "browsing_mode_changed",
                                 kBrowsingModes,
                                 &RuntimeState::BrowsingMode};
  post(router, "/api/settings/idle-lock", deps, idleLock);
  post(router, "/api/settings/kiosk-idle-reset", deps, kioskIdleReset);
  for (const wordCard* c : {&kiosk_payment, &window, &browsing}) {
    // The pointer is captured by value, since the loop variable itself is gone after each round.
    // The card it points to stays.
    post(router, c->path, deps, [c](http::ResponseWriter& w, http::Request& r, const Deps& d) {
      wordStateCard(w, r, d, *c);
    });
  }
  post(router, "/api/settings/launch-on-startup", deps, launchOnStartup);
  post(router, "/api/settings/exit-to-os", deps, exitToOS);
  post(router, "/api/settings/kiosk-devices/forget", deps, forgetKioskDevicesCard);
}

void registerCatalogSettings(auth::Router& router, const Deps& deps) {
  static const switchCard switches[] = {
      {"/api/settings/catalog-import-barcode-default", "#catalog-import-barcode-default-msg",
       "elevation.summary.catalog_import_barcode_default_on", "elevation.summary.catalog_import_barcode_default_off",
       "catalog_import_barcode_from_sku_default", "catalog_import_barcode_default_changed"},
      {"/api/settings/catalog-pre-pack-unit-price", "#catalog-pre-pack-unit-price-msg",
       "elevation.summary.catalog_pre_pack_unit_price_on", "elevation.summary.catalog_pre_pack_unit_price_off",
       "catalog_pre_pack_unit_price_enabled", "catalog_pre_pack_unit_price_changed"},
      {"/api/settings/allow-negative-inventory", "#allow-negative-inventory-msg",
       "elevation.summary.allow_negative_inventory_on", "elevation.summary.allow_negative_inventory_off",
       "pos.allow_negative_inventory", "allow_negative_inventory_changed"},
  };
  for (const switchCard& c : switches) {
    // Capturing the loop reference by reference is fine because it refers to the element of the
    // static array, not to something that ends with the loop.
    post(router, c.path, deps, [&c](http::ResponseWriter& w, http::Request& r, const Deps& d) {
      switchShopSetting(w, r, d, c);
    });
  }
  post(router, "/api/settings/barcode-symbology", deps, barcodeSymbology);
  post(router, "/api/settings/telemetry", deps, telemetry);
}

}  // namespace cv::pages::settingscreens
