#pragma once
// Where the background install of the country's tax plug-in stands, as the
// quiet chip the settings page and the landing page show while the till keeps
// selling: the one stored status record, its chip and the chip's own polled
// route. Reading never fails its caller: an unreadable status is no chip.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/l10n/translate.h"
#include "platform/template/value.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// The record in "setup.tax_autoinstall.status".
struct taxAutoInstallStatus {
  std::string Market;      // upper-case country code
  std::string State;       // "installing", "installed" or "retrying"
  std::string ErrorClass;  // "offline", "not_listed", "refused" or empty
  std::string PluginID;
  std::string PluginName;
};
std::optional<taxAutoInstallStatus> loadTaxAutoInstallStatus(const Context& ctx, const Deps& deps);

// What the chip shows; Poll while the install is still under way.
struct taxChipView {
  std::string State;
  std::string ErrorClass;
  std::string Text;
  std::string ErrorText;
  bool Poll = false;
};
// None when no install is recorded.
std::optional<taxChipView> taxAutoInstallChipView(const Context& ctx, const Deps& deps, std::string_view locale);
// The same from a status already read.
std::optional<taxChipView> taxChipViewOf(const std::optional<taxAutoInstallStatus>& status, std::string_view locale);
// The chip as the partial "tax_autoinstall_chip" takes it.
tmpl::Map taxChipValue(const taxChipView& view);

// The plug-in's name for the operator: the recorded one, else the catalogue's
// "the tax plugin for your country".
std::string taxAutoInstallPluginName(const std::optional<taxAutoInstallStatus>& status, std::string_view locale);

// The catalogue text of key filled with the arguments by the checked
// formatter: the text comes from outside the code and is never a format.
template <typename... A>
std::string sprintfKey(std::string_view locale, std::string_view key, A&&... args) {
  return l10n::Tf(locale, key, std::forward<A>(args)...);
}

// "GET /ui/tax-autoinstall-chip": the chip for holders of "settings" while an
// install is recorded, else an empty answer that removes the polling element.
void registerTaxAutoInstallChip(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
