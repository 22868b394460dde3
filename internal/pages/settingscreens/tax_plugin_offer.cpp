// The operator's own install of the country's tax plug-in: shown first, with
// everything the install grants, and installed only as confirmed.
#include <algorithm>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/cloud/enrol/terms.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/permission_texts.h"
#include "internal/pages/settingscreens/base_plugins.h"
#include "internal/pages/settingscreens/tax_autoinstall.h"
#include "internal/pages/settingscreens/tax_plugin_install.h"
#include "internal/plugins/market/market.h"
#include "internal/render/render.h"
#include "internal/settings/country_settings.h"
#include "platform/http/http.h"

namespace cv::pages::settingscreens {

namespace {

constexpr const char* kOfferPartial = "ui/partials/tax_plugin_offer.html";

// The market of the request, or an answer already written.
std::optional<std::string> offerGate(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // The checks run from the caller to the request: permission, origin and the till's role are
  // settled before the body is parsed, so a refused caller never gets as far as the form. Each
  // failing branch writes its own answer, so on nullopt the handlers must return without writing
  // anything more.
  std::string locale = l10n::RequestLocale(r);
  if (!canPerform(deps, r, "plugin_management")) {
    render::RefuseText(w, l10n::T(locale, "common.error.manager_or_admin_required"), 403);
    return std::nullopt;
  }
  if (!sameOriginRequest(r)) {
    http::PlainError(w, "cross-site request refused", 403);
    return std::nullopt;
  }
  // A non-empty primary URL marks a till that follows another one. Its settings are changed on the
  // main till, so the request conflicts with its role and gets 409. taxPluginTile hides the tile
  // on the same test.
  if (!deps.SyncPrimaryURL(r.context()).empty()) {
    render::RefuseText(w, l10n::T(locale, "settings.error.change_on_main_till"), 409);
    return std::nullopt;
  }
  r.ParseForm().Ignore(
      "a body that does not parse reads as an empty form, which the checks below treat as missing");  // a malformed
                                                                                                      // body leaves the
                                                                                                      // market empty,
                                                                                                      // answered below
  std::string market = settings::normaliseCountryCode(r.FormValue("market"));
  // Only one to three capital letters pass, tested after normalising: "DE" goes through, while
  // "D3", a four-letter word or an empty field ends in 400.
  if (market.empty() || market.size() > 3 ||
      !std::all_of(market.begin(), market.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    http::PlainError(w, "market is required", 400);
    return std::nullopt;
  }
  return market;
}

// Turns an error from the listing lookup or the install into one class word, which picks both the
// translated text and the HTTP status. The full error goes only to the log. A new class needs a
// text under settings.tax_plugin.error. and, unless 409 suits it, a branch in the status line.
void refuseFor(http::ResponseWriter& w, std::string_view locale, const Error& e) {
  logging::L().Warnf("tax plug-in install: {}", e);
  // Only a package that failed the checks is called refused here; any other
  // failure (the till not enrolled, a broken download) is told as such.
  std::string cls = Is(e, errTaxListingChanged) ? "changed" : Is(e, errTaxRefused) ? "refused" : taxErrorClass(Fail(e));
  // taxErrorClass can answer "refused" for an error that is not errTaxRefused. That case becomes
  // "failed", as does an empty class, so the status moves from 409 to 502.
  if (cls.empty() || (cls == "refused" && !Is(e, errTaxRefused))) cls = "failed";
  int status = cls == "offline" || cls == "failed" ? 502 : cls == "not_listed" ? 404 : 409;
  render::RefuseText(w, l10n::T(locale, "settings.tax_plugin.error." + cls), status);
}

// Looks up the listing and shows it without installing anything. The listing id and version put on
// the page are the two values install demands back, which ties the confirmation to what was
// displayed.
void offer(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto market = offerGate(w, r, deps);
  if (!market) return;
  std::string locale = l10n::RequestLocale(r);
  auto listing = promptedTaxListing(r.context(), deps, *market);
  if (!listing) return refuseFor(w, locale, listing.error());
  tmpl::List perms;
  for (const auto& p : listing->Permissions) {
    // A permission without a description is listed under its raw name, so a grant is never left
    // out of what the operator confirms.
    std::string words = permissionDescription(locale, p);
    perms.push_back(tmpl::Map{{"Words", tmpl::Value(words.empty() ? p : words)}, {"Name", tmpl::Value(p)}});
  }
  // A tier of " Gold " is looked up as plugins.trust.gold. When there is no such text the lookup
  // hands back the key itself, and the tier is then shown exactly as the listing spells it.
  std::string tier = ToLowerASCII(TrimSpace(listing->TrustTier));
  std::string trust = tier.empty() ? "" : l10n::T(locale, "plugins.trust." + tier).str();
  if (trust.empty() || trust == "plugins.trust." + tier) trust = listing->TrustTier;
  tmpl::Map data{{"Market", tmpl::Value(*market)},
                 {"ListingID", tmpl::Value(listing->ListingID.empty() ? listing->ID : listing->ListingID)},
                 {"Name", tmpl::Value(listing->Name)},
                 {"Publisher", tmpl::Value(listing->Vendor.empty() ? listing->DeveloperID : listing->Vendor)},
                 {"Version", tmpl::Value(listing->Version)},
                 {"Trust", tmpl::Value(trust)},
                 {"Permissions", tmpl::Value(std::move(perms))}};
  // The install registers a till not yet known to the cloud, which first needs the merchant terms.
  if (deps.Db) {
    enroll::DBSettings s(*deps.Db);
    // Passing false asks whether the terms are still open without accepting them. If the check
    // itself fails, the offer is shown without the terms label, and install runs the check again
    // before it does anything.
    auto needed = enroll::TermsGate(r.context(), s, false, locale);
    if (needed && *needed) {
      data["TermsLabel"] = tmpl::Value(l10n::Tf(locale, "settings.enrol.terms.label", enroll::UnbrokenTermsVersion(enroll::kTermsVersion)));
      data["TermsLink"] = tmpl::Value(enroll::TermsLink(locale));
    }
  }
  // The partial is rendered to text before any header is set, so a template failure can still be
  // answered with a clean 500.
  auto html = renderPartialText(w, r, kOfferPartial, "tax_plugin_offer", tmpl::Value(std::move(data)));
  if (!html) {
    logging::L().Errorf("tax plug-in offer: {}", html.error());
    return http::PlainError(w, http::StatusText(500), 500);
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

// Carries out the confirmed install in a fixed order: gate, required fields, merchant terms, then
// the install itself. The terms must come before the install, because it may register the till
// with the cloud.
void install(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  auto market = offerGate(w, r, deps);
  if (!market) return;
  std::string locale = l10n::RequestLocale(r);
  std::string listing = TrimmedCopy(r.FormValue("listing_id")), version = TrimmedCopy(r.FormValue("version"));
  if (listing.empty() || version.empty()) return http::PlainError(w, "listing_id and version are required", 400);
  if (deps.Db) {
    enroll::DBSettings s(*deps.Db);
    std::string accept = r.FormValue("accept_terms");
    // A ticked checkbox without a value of its own is posted as "on", and "1" is taken as well.
    // Any other value counts as not accepted.
    auto needed = enroll::TermsGate(r.context(), s, accept == "on" || accept == "1", locale);
    if (!needed) {
      if (answerIfNoSpace(w, r, needed.error(), "tax plug-in install")) return;
      logging::L().Errorf("tax plug-in install: record terms acceptance: {}", needed.error());
      return render::RefuseText(w, l10n::T(locale, "settings.error.save_failed"), 500);
    }
    // Terms still open stop the install with 428, so the operator can accept them and send the
    // same request again.
    if (*needed) return render::RefuseText(w, l10n::T(locale, "settings.enrol.terms_required"), 428);
  }
  // The confirmed listing and version go along with the market. A listing that has changed since
  // the offer comes back as errTaxListingChanged, which refuseFor answers with 409.
  if (auto st = resolveAndInstallTaxForMarket(r.context(), deps, plugins, *market, true, listing, version); !st) {
    return refuseFor(w, locale, st.error());
  }
  auto html = renderPartialText(w, r, kOfferPartial, "tax_plugin_installed", tmpl::Value());
  if (!html) {
    logging::L().Errorf("tax plug-in install: {}", html.error());
    return http::PlainError(w, http::StatusText(500), 500);
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

// Gives the data for the settings tile that leads to the offer, or an empty value when there is
// nothing to offer. The cheap conditions are tested first: a country is set, the user may manage
// plug-ins, this is not a following till and the build allows it.
tmpl::Value taxPluginTile(const Context& ctx, const Deps& deps, http::Request& r, std::string_view locale) {
  std::string market = settings::normaliseCountryCode(deps.CurrentState().Country);
  if (market.empty() || !canPerform(deps, r, "plugin_management") || !deps.SyncPrimaryURL(ctx).empty() ||
      appStoreTaxBuild()) {
    return tmpl::Value();
  }
  auto status = loadTaxAutoInstallStatus(ctx, deps);
  // A status that cannot be read does not hide the tile; the check for a locally served market
  // below still decides.
  if (status && (status->State == "installing" || status->State == "installed")) return tmpl::Value();
  auto served = taxSpecSatisfiedLocally(ctx, deps, {.CanonicalType = "tax", .Market = market});
  // Fails towards hiding: if it cannot be told whether the market is already served, no tile is
  // shown.
  if (!served || *served) return tmpl::Value();
  return tmpl::Value(tmpl::Map{{"Market", tmpl::Value(market)},
                               {"Label", tmpl::Value(sprintfKey(locale, "settings.tax_plugin.offer",
                                                                countryDisplayName(ctx, deps, locale, market)))}});
}

// The handlers keep references to deps and plugins, so both must outlive the router. The route
// option asks only for a signed-in user; the plug-in permission is checked in offerGate on each
// request.
void registerTaxPluginOffer(auth::Router& router, const Deps& deps, const PluginServices& plugins) {
  router.Handle(
      "POST /api/settings/tax-plugin/offer", [&deps](http::ResponseWriter& w, http::Request& r) { offer(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/settings/tax-plugin/install",
      [&deps, &plugins](http::ResponseWriter& w, http::Request& r) { install(w, r, deps, plugins); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::settingscreens
