/*
 * Keeps the operator's choice of effects level and the host's detected one side by side in the
 * settings, and works out which applies. A post to the route stores the choice, resolves the level
 * again and hands the result to the renderer. Resolving reuses the stored detection while it is
 * valid and its fingerprint matches. The view for the settings screen is built from given settings
 * alone and detects nothing.
 */
#include "internal/pages/effects_level.h"

#include <mutex>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/render/shell.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

constexpr std::string_view kEffectsKeyPrefix = "display.effects_";

std::mutex signals_mu;
std::function<fxlevel::Signals()> read_signals = fxlevel::ReadSignals;

fxlevel::Signals hostSignals() {
  // Held while the reader runs, so a reader must not call SetEffectsSignalsForTest: the mutex is
  // not recursive.
  std::lock_guard lock(signals_mu);
  return read_signals();
}

// Refuses "auto" and the empty text, so it also tells a real choice from none.
bool resolvedLevel(std::string_view v) { return v == "full" || v == "balanced" || v == "light"; }

std::string lookup(const settings::SettingsMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

void SetEffectsSignalsForTest(std::function<fxlevel::Signals()> read) {
  std::lock_guard lock(signals_mu);
  // An empty function restores the real reader.
  read_signals = read ? std::move(read) : std::function<fxlevel::Signals()>(fxlevel::ReadSignals);
}

std::string resolveEffectsLevel(const Context& ctx, const settings::Store& store) {
  settings::SettingsMap stored;
  if (auto all = store.GetByPrefix(ctx, kEffectsKeyPrefix); all) {
    stored = std::move(*all);
  } else {
    // A failed read counts as nothing stored: the host is detected again and the detected level is
    // returned.
    logging::L().Warnf("settings: read {}*: {}", kEffectsKeyPrefix, all.error());
  }
  fxlevel::Signals signals = hostSignals();
  std::string fingerprint = signals.Fingerprint();
  std::string detected = lookup(stored, "display.effects_detected");
  if (lookup(stored, "display.effects_fingerprint") != fingerprint || !resolvedLevel(detected)) {
    fxlevel::Detection d = fxlevel::Detect(signals);
    detected = d.level;
    // The three values go in together, so the fingerprint describes the level beside it. If
    // storing fails, this call still uses the new level and a later one detects again.
    auto st = store.SetMany(ctx, {{"display.effects_detected", d.level},
                                  {"display.effects_reason", d.reason},
                                  {"display.effects_fingerprint", fingerprint}});
    if (!st) {
      logging::L().Warnf("settings: store effects detection: {}", st.error());
    } else {
      logging::L().Infof("effects level: host detection {} ({})", d.level, d.reason);
    }
  }
  std::string chosen = lookup(stored, "display.effects_level");
  // With "light" detected, a choice of "auto" gives "light" and a choice of "full" gives "full".
  return resolvedLevel(chosen) ? chosen : detected;
}

effectsLevelView effectsLevelViewFrom(const SettingsKV& settings) {
  auto get = [&](std::string_view key) {
    auto it = settings.find(std::string(key));
    return it == settings.end() ? std::string() : it->second;
  };
  effectsLevelView view;
  view.Level = get("display.effects_level");
  if (!fxlevel::ValidSetting(view.Level)) view.Level = "auto";
  std::string detected = get("display.effects_detected");
  // A damaged value is left out, so the view's field stays empty.
  if (resolvedLevel(detected)) view.Detected = detected;
  for (const fxlevel::ReasonToken& t : fxlevel::ParseReason(get("display.effects_reason"))) {
    view.ReasonParts.push_back({"settings.display.effects_reason_" + t.Name, t.Value});
  }
  return view;
}

void registerEffectsLevel(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/settings/effects-level",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        r.ParseForm().Ignore(
            "a body that does not parse reads as an empty form, which the checks below treat as missing");
        std::string level(TrimSpace(r.PostFormValue("level")));
        if (!fxlevel::ValidSetting(level)) {
          return http::PlainError(w, "level must be auto, full, balanced or light", 400);
        }
        if (!deps.Settings) return http::PlainError(w, "could not save", 500);
        if (auto st = deps.Settings->Set(r.context(), "display.effects_level", level); !st) {
          return CouldNotSave(w, r, "display.effects_level", st.error());
        }
        // Must follow the Set, because the level is resolved from what the store now holds.
        render::InitEffectsLevel(resolveEffectsLevel(r.context(), *deps.Settings));
        w.WriteHeader(204);
      },
      auth::kSignedInRoute);
}

}  // namespace cv::pages
