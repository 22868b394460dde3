/*
 * Offers language packs for download on the settings page, queues a chosen one and follows it
 * until the page can switch to it. queueSettingsLanguageInstall writes two records: the pack among
 * the pending base plug-ins, and a note of the form base@seconds under kSwitchKey.
 * pendingLanguageSwitch derives the state from that note, the installed locales and the pending
 * list, and clears the note when it has run its course. The page's list comes from a cached
 * catalogue that is refreshed in the background.
 */
#include "internal/pages/settingscreens/settings_language.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/l10n/locale.h"
#include "internal/logging/logger.h"
#include "internal/netreach/netreach.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/device_services.h"
#include "internal/pages/settingscreens/base_plugins.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "internal/tasks/group.h"
#include "platform/http/http.h"

namespace cv::pages::settingscreens {

namespace {

constexpr std::string_view kSwitchKey = "setup.pending_base_plugins_locale_switch";
constexpr auto kCatalogFresh = std::chrono::seconds(300);
// Counted from the moment of the request, not from the end of the install.
constexpr int64_t kApplyWithinSeconds = 3600;

// Shared by all requests; true while a catalogue refresh is queued or running.
std::atomic<bool> refreshing{false};

// Queueing and looking up both build the spec here, so sameBasePluginSpec compares like with like.
basePluginSpec packFor(std::string_view base) { return {.CanonicalType = "language", .Locale = std::string(base)}; }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count();
}

// Once at most at a time, in the background: the page never waits for it.
void refreshCatalogBehind(const Deps& deps) {
  bool clear = false;
  // Tests and sets the flag in one step, so of two requests arriving together just one starts a
  // refresh. On failure the call overwrites clear, which is why that is a local variable.
  if (!refreshing.compare_exchange_strong(clear, true)) return;
  deps.AsyncWork.Go("pages.settingsLanguageCatalog", [&deps] {
    // The destructor lowers the flag however the task ends, an exception included; a flag left up
    // would block every later refresh.
    struct done {
      ~done() { refreshing = false; }
    } reset;
    // Warms the catalogue cache; the setup screen reads it.
    (void)setupLanguageCatalogEntries(Context::Background(), deps);
  });
}

}  // namespace

bool settingsOffersLanguageDownloads(const Context& ctx, const Deps& deps, const DeviceServices& devices) {
  // Just a known outage rules downloads out; with no reachability service the check is skipped. A
  // till that has a primary to sync from is not offered downloads either.
  if (devices.NetReach && devices.NetReach->Status() == netreach::State::kDown) return false;
  return deps.SyncPrimaryURL(ctx).empty();
}

std::vector<installableLanguage> settingsInstallableLanguages(const Context& ctx, const Deps& deps,
                                                              const DeviceServices& devices) {
  if (!settingsOffersLanguageDownloads(ctx, deps, devices)) return {};
  auto [entries, at_hand] = setupLanguageCatalogEntries(ctx, deps);
  if (!at_hand) return {};
  return installableSetupLanguages(entries, l10n::AvailableLocales());
}

std::vector<installableLanguage> settingsInstallableLanguagesCached(const Context& ctx, const Deps& deps,
                                                                    const DeviceServices& devices) {
  if (!settingsOffersLanguageDownloads(ctx, deps, devices)) return {};
  auto cache = peekLanguageCatalog();
  if (!cache) return {};
  // The cached list is used even when stale: one read 400 seconds ago is still shown while a
  // refresh starts behind it. Before the first read there are no entries, so the list is empty and
  // a later page load picks up the result.
  bool fresh = cache->ever && clock::Now() - cache->read_at < kCatalogFresh;
  if (!fresh) refreshCatalogBehind(deps);
  if (!cache->ever) return {};
  return installableSetupLanguages(cache->entries, l10n::AvailableLocales());
}

bool queueSettingsLanguageInstall(const Context& ctx, const Deps& deps, const DeviceServices& devices,
                                  std::string_view locale) {
  std::string base = baseLang(locale);
  auto offers = settingsInstallableLanguages(ctx, deps, devices);
  // The posted locale is checked against the current offers, so a language that is already
  // installed or unknown to the catalogue is not queued.
  if (base.empty() || std::none_of(offers.begin(), offers.end(), [&](const auto& o) { return o.Locale == base; })) {
    return false;
  }
  // The pack must be queued before the note is written. In the other order a page asking in
  // between would find a note with no pending pack, call the language unavailable and clear the
  // note.
  if (auto st = addPendingBasePlugins(ctx, deps, {packFor(base)}); !st) {
    logging::L().Errorf("settings: queue language pack {}: {}", base, st.error());
    return false;
  }
  // If this fails the pack stays queued and may still be installed, but no switch to it will be
  // offered.
  if (auto st = deps.Settings ? deps.Settings->Set(ctx, kSwitchKey, fmt::format("{}@{}", base, unixNow()))
                              : Status(Fail(Error("no settings store")));
      !st) {
    logging::L().Errorf("settings: record pending language switch {}: {}", base, st.error());
    return false;
  }
  // Woken last, when both records are in place.
  wakeBasePluginRetry();
  return true;
}

void clearLanguageSwitchPending(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return;
  auto v = deps.Settings->Get(ctx, kSwitchKey);
  // Saves a write when the note is already empty. If the read failed, the write is tried anyway.
  if (v && v->value_or("").empty()) return;
  if (auto st = deps.Settings->Set(ctx, kSwitchKey, ""); !st) {
    logging::L().Warnf("settings: clear pending language switch: {}", st.error());
  }
}

std::string installedLocaleFor(std::string_view base) {
  auto own = l10n::AvailableLocales();
  // An exact match wins even when a longer tag of the same language stands earlier in the list;
  // otherwise the first tag with that base is taken.
  if (std::find(own.begin(), own.end(), base) != own.end()) return std::string(base);
  for (const auto& tag : own) {
    if (baseLang(tag) == base) return tag;
  }
  return {};
}

std::pair<std::string, int64_t> parseLanguageSwitchPending(std::string_view value) {
  std::string_view v = TrimSpace(value);
  size_t at = v.find('@');
  // Without an "@" the position is npos and substr takes the whole text. So "de@1700000000" gives
  // "de" and 1700000000, while "de" and "de@12x" both give "de" and 0.
  std::string base(v.substr(0, at));
  int64_t when = 0;
  if (at != std::string_view::npos) {
    std::string_view num = v.substr(at + 1);
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), when);
    // Zero lies far in the past, so pendingLanguageSwitch treats a note with an unreadable time as
    // expired once the language is installed.
    if (ec != std::errc() || end != num.data() + num.size()) when = 0;
  }
  return {base, when};
}

// Works out the state afresh on each call, and may clear the note as it does so. No value means
// there is nothing to show; ApplyLocale is filled just for "ready".
std::optional<languageSwitchView> pendingLanguageSwitch(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return std::nullopt;
  auto v = deps.Settings->Get(ctx, kSwitchKey);
  if (!v || !*v) return std::nullopt;
  auto [base, when] = parseLanguageSwitchPending(**v);
  if (base.empty()) return std::nullopt;
  languageSwitchView view{.Locale = base, .NativeName = l10n::NativeLanguageName(base)};
  std::string installed = installedLocaleFor(base);
  if (installed.empty()) {
    auto pending = loadPendingBasePlugins(ctx, deps);
    if (!pending) {
      logging::L().Warnf("settings: read pending base plugins: {}", pending.error());
      // An unreadable list does not prove the pack is gone, so the note is kept and the next call
      // looks again.
      view.State = "installing";
      return view;
    }
    if (std::any_of(pending->begin(), pending->end(),
                    [&](const basePluginSpec& s) { return sameBasePluginSpec(s, packFor(base)); })) {
      view.State = "installing";
      return view;
    }
    // Neither installed nor pending: the install was given up. Clearing the note means
    // "unavailable" is reported once, and later calls find nothing.
    clearLanguageSwitchPending(ctx, deps);
    view.State = "unavailable";
    return view;
  }
  // The age matters just once the language is installed; a slow download is not cut off. Exactly
  // 3600 seconds still counts as ready, 3601 drops the note without a word to the page.
  if (unixNow() - when > kApplyWithinSeconds) {
    clearLanguageSwitchPending(ctx, deps);
    return std::nullopt;
  }
  view.State = "ready";
  view.ApplyLocale = installed;
  return view;
}

void registerSettingsLanguageInstall(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/settings/language-install",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        // The same address gives different answers as the install moves on, so no copy may be
        // kept.
        w.header().Set("Cache-Control", "no-store");
        std::optional<languageSwitchView> view;
        // A user without the settings right gets the same empty 200 as when nothing is pending.
        // The check also comes first because pendingLanguageSwitch can clear the note.
        if (canPerform(deps, r, "settings")) view = pendingLanguageSwitch(r.context(), deps);
        if (!view) {
          w.header().Set("Content-Type", "text/html; charset=utf-8");
          return w.WriteHeader(200);
        }
        tmpl::Map data{{"State", tmpl::Value(view->State)},
                       {"Locale", tmpl::Value(view->Locale)},
                       {"ApplyLocale", tmpl::Value(view->ApplyLocale)},
                       {"NativeName", tmpl::Value(view->NativeName)}};
        render::RenderPartial("ui/partials/settings_language_install.html", tmpl::Value(std::move(data)))(w, r);
      },
      {.background = true, .board = auth::Board::kFragment});
}

}  // namespace cv::pages::settingscreens
