/*
 * Turns an install error into a sentence for the manager, testing from the most particular kind to
 * the most general. Typed errors come first because they carry the key, plug-in or slot that goes
 * into the text; errors known by identity follow, and last the general classifier, three of whose
 * message keys are passed on. An empty string leaves the wording to the caller.
 */
#include "internal/pages/pluginmgmt/install_refusals.h"

#include "internal/l10n/translate.h"
#include "internal/pages/pluginmgmt/stopped_plugins.h"
#include "internal/plugins/manifest/install_refusal.h"
#include "internal/plugins/market/download.h"
#include "internal/plugins/market/status.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/plugins/verify/verifier.h"
#include "internal/uislot/amendments.h"

namespace cv::pages::pluginmgmt {

std::string installRefusalText(std::string_view locale, const Error& err) {
  using Kind = plugins::manifest::InstallRefusal::Kind;
  if (const auto* r = As<plugins::manifest::InstallRefusal>(err)) {
    // Subject and Other change their meaning with the kind: the key and the other plug-in for a
    // layout clash, the key and the event for a button, while for settings Subject is the reason.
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
      case Kind::kSettings:
        return l10n::TM(locale, "plugins.error.import_settings", {{"reason", isolate(r->Subject)}});
    }
  }
  if (const auto* p = As<uislot::ProtectedDestination>(err)) {
    return l10n::TM(locale, "plugins.error.import_protected", {{"key", isolate(p->Key)}});
  }
  if (const auto* u = As<uislot::UnsupportedAmendment>(err)) {
    // What and Slot complete the message keys, so a new value of What needs an entry of its own in
    // the translations.
    const std::string key = "plugins.error.import_slot_" + u->What;
    const std::string slot_key = "plugins.error.slot." + u->Slot;
    // A slot without a translated name gives nothing here, and the raw slot is shown in its place.
    const auto slot = l10n::TExact(locale, slot_key);
    return l10n::TM(locale, key, {{"key", isolate(u->Key)}, {"slot", slot ? slot->str() : isolate(u->Slot)}});
  }
  if (Is(err, plugins::verify::ErrReleaseRevoked)) return l10n::T(locale, "plugins.install.error.revoked").str();
  if (Is(err, plugins::market::ErrChecksumMismatch)) return l10n::T(locale, "plugins.install.error.checksum").str();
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
