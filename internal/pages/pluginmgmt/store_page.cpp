/*
 * Renders the store's grid and the page of a single listing for people who may manage plug-ins.
 * Both handlers first check the permission, the catalogue repository and the database, then call
 * storeListings, which joins the catalogue snapshot with this till's downloads and recorded
 * install states. itemValue turns a joined row into template data and pageData adds what both
 * pages share; the listing's page adds the consent list and the terms gate. The checks have to
 * come first, since the later steps use the database without testing it.
 */
#include "internal/pages/pluginmgmt/store_page.h"

#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/terms.h"
#include "internal/config/config.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/authz.h"
#include "internal/pages/page_response.h"
#include "internal/pages/pluginmgmt/catalog_lookup.h"
#include "internal/pages/pluginmgmt/package_consent.h"
#include "internal/pages/pluginmgmt/plugins_page.h"
#include "internal/pages/shell_page.h"
#include "internal/paths/paths.h"
#include "internal/logging/logger.h"
#include "internal/plugins/market/catalog.h"
#include "internal/plugins/manager/persist.h"
#include "internal/plugins/market/install.h"
#include "internal/plugins/market/market.h"
#include "internal/plugins/market/status.h"
#include "internal/render/render.h"
#include "internal/render/tile_initials.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::pluginmgmt {

namespace market = plugins::market;

// The id prefix is tested first and beats whatever the catalogue says. Otherwise the tier is
// trimmed and lower-cased, so " TRUSTED " gives "verified", while an empty or unknown word such as
// "approved" falls to "unverified".
std::string trustTierOf(std::string_view plugin_id, std::string_view catalogue_tier) {
  if (plugin_id.starts_with("com.corvane.")) return "official";
  std::string t = ToLowerASCII(TrimSpace(catalogue_tier));
  if (t == "official") return "official";
  if (t == "verified" || t == "trusted") return "verified";
  return "unverified";
}

// Gives one character, or "?" when the name is blank or starts with invalid UTF-8. "(beta) pay"
// gives "B", and "!!", which has no letter or digit, gives "!".
std::string storeInitial(std::string_view name) {
  std::string_view t = TrimSpace(name);
  size_t i = 0;
  // DecodeRune moves i past the first character, and the fallback below uses i as that character's
  // length in bytes.
  if (t.empty() || DecodeRune(t, i) == kInvalidRune) return "?";
  // The first letter or digit, upper-cased; else the first character as it is.
  std::string initials = render::TileInitials(t);
  if (initials.empty()) return std::string(t.substr(0, i));
  size_t j = 0;
  (void)DecodeRune(initials, j);  // only its length matters: TileInitials writes valid runes
  // Cuts by the decoded length and not by one byte, so a letter such as "É", two bytes in UTF-8,
  // stays whole.
  return initials.substr(0, j);
}

std::string marketplaceWebBase(std::string_view endpoint) {
  std::string b(TrimSpace(endpoint));
  while (b.ends_with('/')) b.pop_back();
  if (b.ends_with("/api")) b.resize(b.size() - 4);
  return b;
}

// The listing id is encoded to stay within one path segment: "acme/pay" becomes "acme%2Fpay", so
// its slash does not split the address. An empty web base falls back to the vendor's site.
std::string storeReportHref(std::string_view web_base, std::string_view listing_id) {
  std::string base = web_base.empty() ? std::string(enroll::kVendorSite) : std::string(web_base);
  return base + "/ui/en-gb/plugins/" + PercentEncode(listing_id, kPlainPathSegment) + "/report";
}

namespace {

// The store's own answers; every classified install failure comes on top
// (market::InstallFailureKeys), so a new one cannot reach the page untold.
constexpr std::string_view kStoreErrorKeys[] = {
    "plugins.install.error.forbidden",        "plugins.install.error.replica_use_primary",
    "plugins.install.error.invalid_request",  "plugins.install.error.download_failed",
    "plugins.install.error.device_live",      "plugins.install.error.version_mismatch",
    "settings.enrol.terms_required",          "settings.error.save_failed",
};

// One catalogue listing joined with what this till knows of it. StatusState is filled only for a
// failed or a running install, and StatusMessageKey and Retryable only for a failed one; a
// finished install shows as Installed instead.
struct StoreItem {
  std::string ListingID, Name, Version, Description, Vendor, Icon, Tier, Type, StatusState, StatusMessageKey;
  std::vector<std::string> Permissions;
  bool Downloaded = false, Installed = false, Retryable = false;
};

// When error is set, items is empty because the catalogue could not be read. An empty list without
// error means the catalogue itself has no listings.
struct Listings {
  std::vector<StoreItem> items;
  bool error = false;
};

// Only a missing repository or snapshot counts as an error. If the installer or the status records
// cannot be read, the listings are still returned, just without their download marks or install
// states.
Listings storeListings(http::Request& r, const Deps& deps) {
  Listings out;
  const Context& ctx = r.context();
  config::Config cfg = enroll::Effective(*deps.Cfg);
  const std::string web = marketplaceWebBase(cfg.Marketplace.EndpointURL);
  auto repo = catalogRepository(deps);
  if (!repo) {
    out.error = true;
    return out;
  }
  auto snap = repo->GetOrFetch(ctx, tillCatalogKey(deps));
  std::map<std::string, market::StoreDownload> downloads;
  if (auto in = market::MarketplaceInstaller::New(&cfg, market::Client::New(cfg.Marketplace), deps.Db.get(),
                                                  paths::Plugins())) {
    downloads = (*in)->ListStoreDownloads();
  }
  auto status = market::InstallStatusStore(deps.Db.get()).List(ctx);
  if (!snap || !snap->snapshot) {
    out.error = true;
    return out;
  }
  for (const auto& p : snap->snapshot->Plugins) {
    // A catalogue entry without a listing id is keyed by its plug-in id. The same key then finds
    // its download and its status record and forms its page address.
    StoreItem it{.ListingID = p.ListingID.empty() ? p.ID : p.ListingID, .Name = p.Name, .Version = p.Version,
                 .Description = p.Description, .Vendor = p.Vendor, .Icon = p.IconURL,
                 .Tier = trustTierOf(p.ID, p.TrustTier), .Type = p.CanonicalType, .Permissions = p.Permissions};
    // An icon path such as "/icons/pay.png" is relative to the marketplace's web address, not to
    // this till, so that base is put in front; other values stay as they are.
    if (it.Icon.starts_with('/')) it.Icon = web + it.Icon;
    it.Downloaded = downloads.contains(it.ListingID);
    if (status) {
      if (auto s = status->find(it.ListingID); s != status->end()) {
        const auto& rec = s->second;
        if (rec.State == "active") {
          // An "active" record alone is not enough: the plug-in must still be among those
          // installed, so a record that outlives its plug-in does not show as installed.
          it.Installed = !rec.PluginID.empty() && deps.InstalledPlugin(rec.PluginID).has_value();
        } else if (rec.State == "failed") {
          it.StatusState = rec.State;
          it.StatusMessageKey = rec.MessageKey;
          it.Retryable = rec.Retryable;
        } else if (rec.State == "requested" || rec.State == "installing" || rec.State == "downloading") {
          it.StatusState = rec.State;
        }
      }
    }
    out.items.push_back(std::move(it));
  }
  return out;
}

// Builds the template's view of a listing, the same for a grid tile and for the listing's own
// page. The web base is passed in so that the grid works it out once for all its tiles.
tmpl::Value itemValue(const StoreItem& it, std::string_view locale, std::string_view web) {
  tmpl::List perms;
  // Only the listing is at hand here, so its permissions serve as both lists to compare;
  // consentValue does the comparison with the downloaded package.
  for (const auto& p : ConsentItems(it.Permissions, it.Permissions, false, false, nullptr, locale)) {
    perms.emplace_back(
        tmpl::Map{{"Name", tmpl::Value(p.Name)}, {"Desc", tmpl::Value(p.Desc)}, {"Held", tmpl::Value(p.Held)}});
  }
  std::string type_key = "plugins.type." + it.Type;
  return tmpl::Value(tmpl::Map{
      {"ListingID", tmpl::Value(it.ListingID)},
      {"DetailHref", tmpl::Value("/plugins/store/" + PercentEncode(it.ListingID, kPlainPathSegment))},
      {"Initial", tmpl::Value(storeInitial(it.Name))},
      {"Name", tmpl::Value(it.Name)},
      {"Version", tmpl::Value(it.Version)},
      {"Description", tmpl::Value(it.Description)},
      {"Vendor", tmpl::Value(it.Vendor)},
      {"Icon", tmpl::Value(it.Icon)},
      {"Tier", tmpl::Value(it.Tier)},
      {"Type", tmpl::Value(it.Type)},
      {"TypeLabel", tmpl::Value(it.Type.empty() ? "" : l10n::T(locale, type_key).str())},
      {"Permissions", tmpl::Value(std::move(perms))},
      {"Downloaded", tmpl::Value(it.Downloaded)},
      {"Installed", tmpl::Value(it.Installed)},
      {"StatusState", tmpl::Value(it.StatusState)},
      {"StatusMessageKey", tmpl::Value(it.StatusMessageKey)},
      {"Retryable", tmpl::Value(it.Retryable)},
      {"ReportHref", tmpl::Value(storeReportHref(web, it.ListingID))},
      {"ConfirmText", tmpl::Value(l10n::Tf(locale, "plugins.trust.confirm", it.Vendor.empty() ? "?" : it.Vendor))},
  });
}

// Gathers the data both pages need. The error texts travel with the page, translated for this
// request, so its script can show an answer's key as words without asking the server again.
tmpl::Map pageData(http::Request& r, const Deps& deps, std::string title) {
  const std::string locale = l10n::RequestLocale(r);
  nlohmann::json errors = nlohmann::json::object();
  for (auto keys : {std::span<const std::string_view>(kStoreErrorKeys), market::InstallFailureKeys()}) {
    // A key in both lists is simply written twice with the same text, so the lists may overlap.
    for (std::string_view k : keys) errors[std::string(k)] = l10n::T(locale, k).str();
  }
  return {{"title", tmpl::Value(std::move(title))},
          {"theme", tmpl::Value(deps.ResolvedTheme(r))},
          {"menuItems", menuItemsValue(deps)},
          {"TermsHref", tmpl::Value(std::string(enroll::kVendorSite) + "/en-gb/app/legal/marketplace-terms/")},
          {"GuidelinesHref",
           tmpl::Value(std::string(enroll::kVendorSite) + "/en-gb/app/legal/marketplace-content-guidelines/")},
          {"errorsJSON", tmpl::Value(tmpl::JS{scriptSafeJSON(errors.dump())})}};
}

// A catalogue that cannot be read still gives a 200 page with CatalogError set; only a missing
// repository or database answers 503.
void storePage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // requirePage has already answered when it returns false, so the handler must write nothing
  // more.
  if (!requirePage(deps, w, r, "plugin_management")) return;
  if (!catalogRepository(deps) || !deps.Db) return render::RenderError(w, r, 503, "plugins.install.error.configuration");
  const std::string locale = l10n::RequestLocale(r);
  Listings got = storeListings(r, deps);
  const std::string web = marketplaceWebBase(enroll::Effective(*deps.Cfg).Marketplace.EndpointURL);
  std::map<std::string, int64_t> counts;
  tmpl::List items;
  for (const auto& it : got.items) {
    // A listing without a type gets no chip but still counts in the total, so the chips' counts
    // can add up to less than Count.
    if (!it.Type.empty()) ++counts[it.Type];
    items.push_back(itemValue(it, locale, web));
  }
  std::string active(r.query().Get("type"));
  tmpl::List cats;
  bool known = false;
  // The map is ordered by type, which keeps the chips in the same order from one request to the
  // next.
  for (const auto& [type, n] : counts) {
    known = known || type == active;
    cats.emplace_back(tmpl::Map{{"Type", tmpl::Value(type)},
                                {"Label", tmpl::Value(l10n::T(locale, "plugins.type." + type).str())},
                                {"Count", tmpl::Value::Int(n)}});
  }
  tmpl::Map data = pageData(r, deps, l10n::T(locale, "page.title.plugin_store").str());
  data["Items"] = tmpl::Value(std::move(items));
  data["Count"] = tmpl::Value::Int(static_cast<int64_t>(got.items.size()));
  data["Categories"] = tmpl::Value(std::move(cats));
  // The asked type only preselects a chip; every tile is sent whatever the type. A type that no
  // listing has becomes an empty string, so an old link does not open on an empty grid.
  data["ActiveCat"] = tmpl::Value(known ? active : std::string());
  data["CatalogError"] = tmpl::Value(got.error);
  renderShellPage(w, r, "ui/pages/plugins_store.html", tmpl::Value(std::move(data)));
}

// What the install asks the person to allow: the permissions the verified
// package declares (a listing may name fewer than its package asks), each
// one the person may leave out unless the plug-in cannot work without it;
// those held back until a manager grants them are shown as such. Before the
// package is downloaded, or when it cannot be read, the listing's.
tmpl::Value consentValue(const Context& ctx, const Deps& deps, const config::Config& cfg, const StoreItem& item,
                         std::string_view locale) {
  // Starts from the listing's permissions, so every path that fails to read a package already has
  // a list to show.
  std::vector<ConsentItem> asked = ConsentItems(item.Permissions, item.Permissions, false, false, nullptr, locale);
  bool from_package = false;
  if (item.Downloaded) {
    if (auto in = market::MarketplaceInstaller::New(&cfg, market::Client::New(cfg.Marketplace), deps.Db.get(),
                                                    paths::Plugins())) {
      // The package is inspected on each view of the page. A failure is logged and does not fail
      // the page.
      if (auto m = (*in)->InspectStoreDownload(ctx, item.ListingID)) {
        asked = PackageConsent(*m, item.Permissions, nullptr, locale);
        from_package = true;
      } else {
        logging::L().Warnf("[PluginStore] read the download of {}: {}", item.ListingID, m.error());
      }
    }
  }
  tmpl::List perms;
  for (const auto& p : asked) {
    perms.emplace_back(tmpl::Map{{"Name", tmpl::Value(p.Name)},
                                 {"Desc", tmpl::Value(p.Desc)},
                                 {"Held", tmpl::Value(p.Held)},
                                 {"Required", tmpl::Value(p.Required)},
                                 {"Unlisted", tmpl::Value(p.Unlisted)}});
  }
  // FromPackage tells the template which source the list came from, the package itself or only the
  // listing.
  return tmpl::Value(tmpl::Map{{"Permissions", tmpl::Value(std::move(perms))},
                               {"FromPackage", tmpl::Value(from_package)}});
}

// The route matches any section, so the handler turns away all but "store" itself, and does so
// before the permission check: another section is a 404 for everyone signed in.
void storeDetailPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (r.PathValue("section") != "store") {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n").Ignore("the client hung up; there is no one left to answer");
    return;
  }
  if (!requirePage(deps, w, r, "plugin_management")) return;
  if (!catalogRepository(deps) || !deps.Db) return render::RenderError(w, r, 503, "plugins.install.error.configuration");
  const std::string locale = l10n::RequestLocale(r);
  Listings got = storeListings(r, deps);
  const std::string want(r.PathValue("listing_id"));
  // Points into got.items, so got must stay alive and unchanged until the page is rendered. With
  // duplicate ids the first listing wins.
  const StoreItem* found = nullptr;
  for (const auto& it : got.items) {
    if (it.ListingID == want) {
      found = &it;
      break;
    }
  }
  // While the catalogue cannot be read, nobody can say that a listing does not exist, so that case
  // answers 503 and not 404.
  if (!found) {
    return got.error ? render::RenderError(w, r, 503, "plugins.store.offline")
                     : render::RenderError(w, r, 404, "plugins.install.error.not_found");
  }
  const Context& ctx = r.context();
  config::Config eff = enroll::Effective(*deps.Cfg);
  enroll::DBSettings s(*deps.Db);
  // The terms are asked for only when the till has no credentials of its own, follows no primary,
  // and the version last accepted is not the current one. A new terms version therefore brings the
  // gate back.
  bool gate = !enroll::HasCredentials(eff) && deps.SyncPrimaryURL(ctx).empty() &&
              enroll::AcceptedTerms(ctx, s).version != enroll::kTermsVersion;
  tmpl::Map data = pageData(r, deps, found->Name + " — " + l10n::T(locale, "page.title.plugin_store").str());
  data["Item"] = itemValue(*found, locale, marketplaceWebBase(eff.Marketplace.EndpointURL));
  data["Consent"] = consentValue(ctx, deps, eff, *found, locale);
  data["TermsGate"] = tmpl::Value(gate);
  data["TermsLabel"] = tmpl::Value(l10n::Tf(locale, "settings.enrol.terms.label", enroll::UnbrokenTermsVersion(enroll::kTermsVersion)));
  data["TermsLink"] = tmpl::Value(enroll::TermsLink(locale));
  renderShellPage(w, r, "ui/pages/plugins_store_detail.html", tmpl::Value(std::move(data)));
}

}  // namespace

// Both handlers keep a reference to deps, which must outlive the router. The routes only ask for a
// signed-in person; the permission itself is checked in the handlers.
void registerPluginStore(auth::Router& router, const Deps& deps) {
  router.Handle("GET /plugins/store", [&deps](http::ResponseWriter& w, http::Request& r) { storePage(w, r, deps); },
                auth::kSignedInRoute);
  router.Handle("GET /plugins/{section}/{listing_id}",
                [&deps](http::ResponseWriter& w, http::Request& r) { storeDetailPage(w, r, deps); },
                auth::kSignedInRoute);
}

}  // namespace cv::pages::pluginmgmt
