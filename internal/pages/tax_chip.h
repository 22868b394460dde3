#pragma once
// Where the background install of the country's tax plug-in stands, as the
// quiet chip several screens show while the till keeps selling (the settings
// page, the landing page, the import page's welcome card): the one stored
// status record and the chip drawn from it. Reading never fails its caller:
// an unreadable status is no chip.

#include <optional>
#include <string>
#include <string_view>

#include "platform/template/value.h"

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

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

// The market the plug-in was installed for by the automatic install, when it was.
std::optional<std::string> taxAutoInstalledPlugin(const Context& ctx, const Deps& deps, std::string_view plugin_id);
// The operator removed the tax plug-in the till installed on its own (its
// id): it is not installed automatically again. The settings screens, which
// keep the queue of base plug-ins, implement it; the plug-ins screens'
// uninstall asks it through PluginServices::TaxDecline. Safe from any thread.
class TaxAutoInstallDecline {
 public:
  virtual ~TaxAutoInstallDecline() = default;
  virtual void Decline(const Context& ctx, std::string_view plugin_id) const = 0;
};

// The country's translated name, else the code itself.
std::string countryDisplayName(const Context& ctx, const Deps& deps, std::string_view locale, std::string_view code);

}  // namespace cv::pages
