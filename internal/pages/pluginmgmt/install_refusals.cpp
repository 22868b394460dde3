#include "internal/pages/pluginmgmt/install_refusals.h"

#include "internal/l10n/translate.h"
#include "internal/pages/pluginmgmt/stopped_plugins.h"
#include "internal/plugins/manifest/install_refusal.h"
#include "internal/plugins/market/status.h"
#include "internal/plugins/verify/verifier.h"
#include "internal/uislot/amendments.h"

namespace cv::pages::pluginmgmt {

std::string installRefusalText(std::string_view locale, const Error& err) {
  using Kind = plugins::manifest::InstallRefusal::Kind;
  if (const auto* r = As<plugins::manifest::InstallRefusal>(err)) {
    switch (r->kind) {
      case Kind::kLayoutConflict:
        return l10n::TM(locale, "plugins.error.import_layout_conflict",
                        {{"key", isolate(r->Subject)}, {"plugin", isolate(r->Other)}});
      case Kind::kFiscalExclusive:
        return l10n::TM(locale, "plugins.error.import_fiscal_exclusive", {{"plugin", isolate(r->Other)}});
      case Kind::kLayoutPreset:
        return l10n::TM(locale, "plugins.error.import_layout_preset", {{"plugin", isolate(r->Other)}});
      case Kind::kButtonEvent:
        return l10n::TM(locale, "plugins.error.import_button_event",
                        {{"key", isolate(r->Subject)}, {"event", isolate(r->Other)}});
    }
  }
  if (const auto* p = As<uislot::ProtectedDestination>(err)) {
    return l10n::TM(locale, "plugins.error.import_protected", {{"key", isolate(p->Key)}});
  }
  if (Is(err, plugins::verify::ErrSignatureMismatch)) return l10n::T(locale, "plugins.error.import_signature").str();
  // The tenders and pages a plug-in would take over have their texts already.
  const std::string key = plugins::market::ClassifyInstallError(err, false).MessageKey;
  if (key == "plugins.install.error.payment_conflict" || key == "plugins.install.error.page_conflict" ||
      key == "plugins.install.error.page_route_conflict") {
    return l10n::T(locale, key).str();
  }
  return "";
}

}  // namespace cv::pages::pluginmgmt
