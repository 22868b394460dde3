/*
 * Words the trouble with payment plug-ins in the cashier's language. Most texts start from a
 * reason code that picks a translation key, which is then filled with the method's label and the
 * plug-in's name. Names are wrapped in Unicode isolates so that a right-to-left name does not
 * reorder the sentence around it. Failed lookups give a plainer text or an empty map, never an
 * error.
 */
#include "internal/pages/checkout/stopped_payments.h"

#include "internal/db/db.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pluginreg/stalls_repo.h"

namespace cv::pages::checkout {

namespace {

// A name in a sentence keeps its own direction.
std::string isolated(std::string_view s) { return "\u2068" + std::string(s) + "\u2069"; }

}  // namespace

std::string paymentPluginName(const Context& ctx, const Deps& deps, std::string_view plugin_id) {
  // Switched off or not, an installed plug-in goes by its name, and a removed
  // one by the name it last had here; the id only when no name was known.
  if (deps.Db) {
    // A failed read, an unknown plug-in and an empty stored name all fall through to the id below.
    if (auto name = pluginreg::PluginRepo().PluginName(ctx, *deps.Db, plugin_id); name && name->found &&
        !name->value.empty()) {
      return name->value;
    }
  }
  return std::string(plugin_id);
}

std::map<std::string, std::string, std::less<>> stoppedPaymentMethods(const Context& ctx, const Deps& deps,
                                                                      std::string_view locale) {
  std::map<std::string, std::string, std::less<>> out;
  if (!deps.Db) return out;
  auto stopped = pluginreg::PluginStallsRepo().StoppedPaymentMethods(ctx, *deps.Db);
  if (!stopped) {
    logging::L().Warnf("pay panel: stopped payment plug-ins: {}", stopped.error());
    return out;
  }
  for (const auto& [method, p] : *stopped) {
    out.emplace(method, l10n::TM(locale, "plugins.stopped.chip", {{"plugin", isolated(p.Name)}}));
  }
  return out;
}

std::string paymentPluginStoppedText(const Context& ctx, const Deps& deps, std::string_view locale,
                                     const pos::paymentPluginStoppedError& e) {
  // A reason code without a text of its own falls to the not-running text, so an unlisted code
  // still gives a whole sentence: "switched_off" picks payment_plugin_switched_off, while "x"
  // would pick payment_plugin_not_running.
  const char* key = e.Why == "stopped"        ? "pos.toast.payment_plugin_stopped"
                    : e.Why == "switched_off" ? "pos.toast.payment_plugin_switched_off"
                    : e.Why == "uninstalled"  ? "pos.toast.payment_plugin_uninstalled"
                                              : "pos.toast.payment_plugin_not_running";
  return l10n::TM(locale, key,
                  {{"method", isolated(papers::receiptMethodLabel(locale, e.Method))},
                   {"plugin", isolated(paymentPluginName(ctx, deps, e.PluginID))}});
}

std::string paymentOutcomeUnknownText(const Context& ctx, const Deps& deps, std::string_view locale,
                                      const pos::paymentOutcomeUnknownError& e) {
  // With no reason given for the plug-in not running, the general text serves and no plug-in name
  // is looked up.
  if (e.NotRunWhy.empty()) return l10n::T(locale, "pos.toast.payment_outcome_unknown").str();
  // Unlike in paymentPluginStoppedText, "stopped" has no key of its own here and reads as not
  // running.
  const char* key = e.NotRunWhy == "switched_off"  ? "pos.toast.payment_held_plugin_switched_off"
                    : e.NotRunWhy == "uninstalled" ? "pos.toast.payment_held_plugin_uninstalled"
                                                   : "pos.toast.payment_held_plugin_not_running";
  return l10n::TM(locale, key,
                  {{"method", isolated(papers::receiptMethodLabel(locale, e.Method))},
                   {"plugin", isolated(paymentPluginName(ctx, deps, e.PluginID))}});
}

}  // namespace cv::pages::checkout
