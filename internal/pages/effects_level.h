#pragma once
// The visual effects level of this till: the operator's choice, or on "auto"
// the level detected for this host (once per host: again only when the
// host's fingerprint changes), published for every page.

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/fxlevel/fxlevel.h"
#include "internal/pages/runtime_state.h"

namespace cv::auth {
class Router;
}
namespace cv::settings {
class Store;
}

namespace cv::pages {

struct Deps;

// The host's signals; replaceable for tests.
void SetEffectsSignalsForTest(std::function<fxlevel::Signals()> read);

// "full", "balanced" or "light": the stored choice, else the detection, which
// is stored (with its reason and the host's fingerprint) whenever it is
// missing, damaged or made for another host.
std::string resolveEffectsLevel(const Context& ctx, const settings::Store& store);

struct effectsReasonPart {
  std::string Key;  // "settings.display.effects_reason_" and the token's name
  int64_t Arg = 0;
};
struct effectsLevelView {
  std::string Level;     // the stored choice, "auto" when none or invalid
  std::string Detected;  // the stored detection when valid, else empty
  std::vector<effectsReasonPart> ReasonParts;
};
effectsLevelView effectsLevelViewFrom(const SettingsKV& settings);

// "POST /api/settings/effects-level" (form field "level").
void registerEffectsLevel(auth::Router& router, const Deps& deps);

}  // namespace cv::pages
