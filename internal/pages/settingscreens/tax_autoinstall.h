#pragma once
// The tax plug-in's install chip on its own polled route, and the checked
// formatting of its texts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/l10n/translate.h"
#include <memory>

#include "internal/pages/tax_chip.h"
#include "platform/template/value.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}

namespace cv::pages {
struct Deps;
struct PluginServices;
}  // namespace cv::pages

namespace cv::pages::settingscreens {

// The chip's class of an install error: "refused", "not_listed", "offline",
// or "" when it has none (no error, or the caller's own cancellation or
// deadline, which is never shown as a failure).
std::string taxErrorClass(const Status& st);
// The status record, written whole even after the caller's request ended;
// none clears it. A write error is only logged.
void saveTaxAutoInstallStatus(const Context& ctx, const Deps& deps, const std::optional<taxAutoInstallStatus>& status);
// A classified failure turns the record to "retrying" (an installed record is
// started afresh, an install under way keeps its plug-in's name).
void recordTaxAutoInstallFailure(const Context& ctx, const Deps& deps, const Status& st, std::string_view market);
void recordTaxAutoInstallInstalling(const Context& ctx, const Deps& deps, std::string_view name,
                                    std::string_view market);
// Without a listing id the record is cleared; the install status store names
// the plug-in the listing became.
void recordTaxAutoInstallDone(const Context& ctx, const Deps& deps, std::string_view listing_id,
                              std::string_view name, std::string_view market);
// The declined marker, trimmed; "" when none or unreadable.
std::string taxAutoInstallDeclined(const Context& ctx, const Deps& deps);
// The operator removed the automatically installed plug-in (its id) or turned
// the pending install down (""): no automatic install runs again, the queued
// automatic tax plug-ins are dropped and the status is cleared.
void declineTaxAutoInstall(const Context& ctx, const Deps& deps, std::string_view plugin_id);
// PluginServices::TaxDecline: the plug-ins screens' uninstall of the automatically
// installed tax plug-in declines it (declineTaxAutoInstall).
std::shared_ptr<const TaxAutoInstallDecline> NewTaxAutoInstallDecline(const Deps& deps);

// The catalogue text of key filled with the arguments by the checked
// formatter: the text comes from outside the code and is never a format.
template <typename... A>
std::string sprintfKey(std::string_view locale, std::string_view key, A&&... args) {
  return l10n::Tf(locale, key, std::forward<A>(args)...);
}

// "GET /ui/tax-autoinstall-chip": the chip for holders of "settings" while an
// install is recorded, else an empty answer that removes the polling element.
// With it, the operator's own install of the tax plug-in: "POST
// /api/settings/tax-plugin/offer" shows the listing that would be installed
// (name, publisher, version, trust, every permission in words) and "POST
// /api/settings/tax-plugin/install" installs that listing once confirmed.
void registerTaxAutoInstallChip(auth::Router& router, const Deps& deps, const PluginServices& plugins);

// The settings page's tile offering the country's tax plug-in, for those who
// manage plug-ins while none serves the market; none otherwise.
tmpl::Value taxPluginTile(const Context& ctx, const Deps& deps, http::Request& r, std::string_view locale);

}  // namespace cv::pages::settingscreens
