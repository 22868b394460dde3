/*
 * Installs, updates, keeps and removes marketplace plug-ins, for HTTP routes and for callers
 * without a request. The route handlers check permission, origin and input, then go on to
 * installListing, applyPluginUpdate or the store of kept downloads; cloudInstallPlugin,
 * marketInstall and the PluginInstalls object enter below those request checks. An install
 * prepares the cloud registration, records its state step by step and reloads the plug-ins, and a
 * pinned install that delivers another version is undone. prepareUpdate keeps and shows a new
 * package, which updatePlugin then installs when the request names its version.
 */
#include "internal/pages/pluginmgmt/market_install.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/route_bind.h"

#include <nlohmann/json.hpp>

#include "catimport/takeaway/takeaway_overrides.h"
#include "internal/base/text.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/relayed_values.h"
#include "internal/cloud/enrol/terms.h"
#include "internal/config/config.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/errors.h"
#include "internal/pages/pluginmgmt/catalog_lookup.h"
#include "internal/pages/pluginmgmt/install_refusals.h"
#include "internal/pages/pluginmgmt/package_consent.h"
#include "internal/pages/pluginmgmt/plugin_sync.h"
#include "internal/pages/sale_support.h"
#include "internal/paths/paths.h"
#include "internal/plugins/manager/packages.h"
#include "internal/plugins/manager/versions.h"
#include "internal/plugins/market/catalog.h"
#include "internal/plugins/market/install.h"
#include "internal/plugins/market/market.h"
#include "internal/plugins/market/status.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/plugins/verify/run_hosts.h"
#include "platform/http/request.h"

namespace cv::pages::pluginmgmt {

namespace market = plugins::market;

// These are told apart by identity with Is, and prepareUpdate and updatePlugin turn them into
// status codes. An error wrapped on the way has to keep the constant among its causes, or it ends
// in the general 502.
const Error ErrUpdateReplica("plugin update: replica till must update via primary");
const Error ErrUpdateNotInstalled("plugin update: plugin not installed");
const Error ErrUpdateNoListing("plugin update: plugin has no marketplace listing (manually imported?)");
const Error ErrUpdateNotConfigured("plugin update: marketplace not configured");
const Error ErrUpdateInstallFailed("plugin update: install failed");
const Error ErrUpdateChanged("plugin update: the kept package is not the version shown");
const Error ErrUpdateWrongPackage("plugin update: the package is of another plugin");

namespace {

// The two keys are present in each answer: error is null on success and data is null on failure,
// so a client can test either one.
void marketEnvelope(http::ResponseWriter& w, int status, const nlohmann::json& data, const nlohmann::json& error) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(nlohmann::json{{"data", data}, {"error", error}}.dump() + "\n")
      .Ignore("the client hung up; there is no one left to answer");
}
void writeInstallResponse(http::ResponseWriter& w, int status, std::string_view key) { marketEnvelope(w, status, nullptr, key); }
void plainAnswer(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n").Ignore("the client hung up; there is no one left to answer");
}
// The store's actions: a message under "data", or the failure under "error".
void storeAnswer(http::ResponseWriter& w, int status, std::string_view text) {
  if (status >= 400) logging::L().Warnf("[PluginStore] {}", text);
  marketEnvelope(w, status, status >= 400 ? nlohmann::json(nullptr) : nlohmann::json{{"message", text}},
         status >= 400 ? nlohmann::json(text) : nlohmann::json(nullptr));
}

// Used when an install error is classified. Without a database the till counts as having no owner.
bool hasOwner(const Context& ctx, const Deps& deps) {
  if (!deps.Db) return false;
  enroll::DBSettings s(*deps.Db);
  return enroll::StoreClaimed(ctx, s).first;
}

// (terms still needed, error), as the cloud's terms gate answers them.
Result<bool> termsGate(const Context& ctx, const Deps& deps, bool accept, std::string_view locale) {
  // false stands for no terms outstanding, so a till without a database is not held up here; the
  // handlers that call this have already refused a missing Db.
  if (!deps.Db) return false;
  enroll::DBSettings s(*deps.Db);
  return enroll::TermsGate(ctx, s, accept, locale);
}

// The till registered when it may, its check-in asked for, the signing key known.
config::Config prepareCloud(const Context& ctx, const Deps& deps, bool* blocked = nullptr) {
  // Db and Cfg are dereferenced without a test, so a caller has to check both before it comes
  // here.
  enroll::DBSettings s(*deps.Db);
  config::Config eff = enroll::EnsureRegistered(ctx, *deps.Cfg, s);
  // Registration counts as blocked while a block time is set and the credentials are incomplete;
  // with complete credentials the block does not matter. installListing passes blocked and stops
  // there, while the update paths pass nothing and go on with what they have.
  if (blocked) {
    *blocked = enroll::RegisterBlockedUntil(ctx, s) != Time{} && !enroll::CredentialsComplete(eff.Marketplace);
    if (*blocked) return eff;
  }
  // The remaining steps take eff and not deps.Cfg, so the credentials of a registration made a
  // moment ago are the ones used. Callers should build their installer and request from the
  // returned copy for the same reason.
  checkinAfterRegistration(deps, eff);
  return enroll::EnsureSigningKey(ctx, eff, s);
}

Result<std::shared_ptr<market::MarketplaceInstaller>> installerFor(const Deps& deps, const config::Config& cfg) {
  return market::MarketplaceInstaller::New(&cfg, market::Client::New(cfg.Marketplace), deps.Db.get(), paths::Plugins());
}

market::MarketplaceInstallRequest requestFor(const Deps& deps, const config::Config& cfg, std::string listing,
                                             std::string type) {
  market::MarketplaceInstallRequest req;
  // The tier is read before listing is moved into the request; in the other order the look-up
  // would see a moved-from string.
  req.Tier = listingCatalogTier(deps, listing);
  req.ListingID = std::move(listing);
  req.MerchantID = cfg.Marketplace.ClientID;
  req.StoreID = cfg.Marketplace.StoreID;
  req.DeviceID = market::DeviceIDFromConfig(&cfg.Marketplace);
  req.CanonicalType = std::move(type);
  return req;
}

// A failed reload is logged and does not fail the caller, because the new version is installed by
// then. format must take exactly one argument, the error.
void reloadAfter(const Context& ctx, const Deps& deps, const PluginServices& plugins, std::string_view format) {
  if (auto st = deps.ReloadPlugins(ctx, plugins); !st) logging::L().Warnf(fmt::runtime(format), st.error());
}

// A copy of the running version before a pinned install replaces it: when
// the marketplace delivers another version, the till goes back to this one.
bool snapshotBeforePinned(const Deps& deps, const std::string& id, const std::string& version) {
  plugins::manager::RollbackManager rm(*deps.Db, paths::Plugins());
  auto st = rm.StoreVersion(id, version, paths::Plugins({id, version}));
  if (st) return true;
  // Missing live files are not the end: an older snapshot of the same version can still serve a
  // rollback. Any other store error answers false, even if an earlier snapshot exists.
  const bool missing = Is(st.error(), plugins::manager::ErrVersionSourceMissing);
  if (missing && rm.HasVersion(id, version)) {
    logging::L().Infof("plugin sync: {}@{} has no live files on disk to refresh its rollback snapshot, but an existing "
                       "snapshot from an earlier version is still available", id, version);
    return true;
  }
  if (missing) {
    logging::L().Infof("plugin sync: {}@{} has no files on disk, so no rollback snapshot was taken; a failed upgrade "
                       "will uninstall instead of rolling back", id, version);
  } else {
    logging::L().Warnf("plugin sync: failed to snapshot {}@{} before pinned install (rollback to it won't be possible "
                       "if this mismatches): {}", id, version, st.error());
  }
  return false;
}

// After a pinned install delivered another version: whether the till runs
// the version it had before, rolled back to it when needed.
bool backOnPrevious(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                    const market::MarketplaceInstallResult& got, const market::InstallStatusRecord& prev) {
  // Another plug-in id means the delivery did not replace the former plug-in, so rolling that one
  // back would not undo it. The caller then removes what arrived.
  if (got.PluginID != prev.PluginID) return false;
  // The marketplace may deliver the very version that ran before. With 1.2.0 running, 1.3.0 asked
  // for and 1.2.0 delivered, nothing has to be rolled back.
  if (got.Version == prev.CurrentVersion) return true;
  plugins::manager::RollbackManager rm(*deps.Db, paths::Plugins());
  if (auto st = rm.rollback(ctx, got.PluginID, prev.CurrentVersion, false, "system"); !st) {
    logging::L().Errorf("plugin sync: failed to roll back {} to prior version {} after mismatch, falling back to full "
                        "uninstall: {}", got.Name, prev.CurrentVersion, st.error());
    return false;
  }
  if (auto st = deps.ReloadPlugins(ctx, plugins); !st) {
    logging::L().Warnf("plugin sync: failed to reload plugin manager after rolling back {}: {}", got.Name, st.error());
  }
  // Done after the rollback and the reload, when the delivered version should no longer be in use.
  // A failure leaves files behind but does not take the rollback back.
  if (auto st = plugins::manager::RemoveVersionDir(paths::Plugins(), got.PluginID, got.Version); !st) {
    logging::L().Warnf("plugin sync: failed to remove orphaned mismatched-version files for {}@{}: {}", got.PluginID,
                       got.Version, st.error());
  }
  return true;
}

// Either result is set, or status and key tell how the install failed. err adds the cause where
// there is one: a blocked registration has a key and no err.
struct InstallOutcome {
  std::optional<market::MarketplaceInstallResult> result;
  int status = 0;
  std::string key;  // the failure's message key
  std::optional<Error> err;
};

// From "requested" to "active" or "failed": the till registered, the
// install, its status record at every step and the reload after it.
// "confirm_permissions" of a person's request: the permissions they were
// shown and allowed (none when absent); nothing when it is not a list of texts.
std::optional<std::set<std::string>> confirmedPermissions(const nlohmann::json& j) {
  std::set<std::string> out;
  auto it = j.find("confirm_permissions");
  // An absent or null field gives an empty set, which is not the same as nullopt: the first goes
  // on with nothing allowed, the second makes both callers answer 400.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& p : *it) {
    if (!p.is_string()) return std::nullopt;
    out.insert(p.get<std::string>());
  }
  return out;
}

// Callers have to check Db, Cfg and the code gate first. An empty version takes what the
// marketplace delivers, and a set one pins the install to it. confirmed left out reaches the
// installer as nullopt, which differs from the empty set of a person who allowed nothing.
InstallOutcome installListing(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                              const std::string& listing, const std::string& type, std::string version = {},
                              std::string actor = {}, const MarketPreInstall& pre = {},
                              std::optional<std::set<std::string>> confirmed = std::nullopt) {
  market::InstallStatusStore status(deps.Db.get());
  // Fills in the listing id itself, so the records below name just what their step knows.
  auto save = [&](market::InstallStatusRecord rec) {
    rec.ListingID = listing;
    if (auto st = status.Save(ctx, std::move(rec)); !st)
      logging::L().Warnf("market install {}: save its state: {}", listing,
                         st.error());  // a lost record shows a stale state; the install's outcome stands
  };
  // A listing that runs now stays shown as running when its new install
  // fails: the previous version is still the one in use.
  std::optional<market::InstallStatusRecord> was_active;
  // Read before the first save, since the record "requested" replaces the old one and the former
  // version could no longer be learnt from it.
  if (auto prev = status.Get(ctx, listing); prev && prev->second && prev->first.State == "active" &&
                                            !prev->first.PluginID.empty()) {
    was_active = prev->first;
  }
  // The failure's message stays in the record while state, plug-in and version go back to the
  // running ones. If 1.2.0 runs and the try for 1.3.0 fails, the listing reads active at 1.2.0
  // together with the reason of the failure.
  auto failed = [&](market::InstallStatusRecord rec) {
    if (was_active) {
      rec.State = "active";
      rec.PluginID = was_active->PluginID;
      rec.PluginName = was_active->PluginName;
      rec.CurrentVersion = was_active->CurrentVersion;
    }
    save(std::move(rec));
  };
  // Without a pinned version there is no mismatch to undo, and without a former version there is
  // nothing to return to, so neither takes a snapshot. The order of the tests matters: was_active
  // is dereferenced only after it is known to be set, and the copying comes last.
  const bool snapshot = !version.empty() && was_active && !was_active->CurrentVersion.empty() &&
                        snapshotBeforePinned(deps, was_active->PluginID, was_active->CurrentVersion);
  save({.State = "requested"});
  bool blocked = false;
  config::Config cfg = prepareCloud(ctx, deps, &blocked);
  if (blocked) {
    // The block has an end time, so the failure is marked as one worth trying again.
    failed({.State = "failed", .MessageKey = "plugins.install.error.device_live", .Retryable = true});
    return {.status = 409, .key = "plugins.install.error.device_live"};
  }
  auto in = installerFor(deps, cfg);
  if (!in) {
    failed({.State = "failed", .MessageKey = "plugins.install.error.configuration"});
    return {.status = 500, .key = "plugins.install.error.configuration", .err = in.error()};
  }
  auto req = requestFor(deps, cfg, listing, type);
  req.Version = version;
  req.Actor = std::move(actor);
  req.Confirmed = std::move(confirmed);
  req.PreInstall = pre;
  // Each state the installer reports replaces the record, so a screen that reads it can follow the
  // install while Install has not yet returned. The closing record is written further down.
  req.OnState = [&](std::string_view s) { save({.State = std::string(s)}); };
  auto res = (*in)->Install(ctx, req);
  if (!res) {
    auto f = market::ClassifyInstallError(res.error(), hasOwner(ctx, deps));
    // A sales channel is refused on every pass of an additional till: no problem to raise each time.
    if (Is(res.error(), plugins::verify::ErrRunsInCloud)) {
      logging::L().Infof("install from marketplace {}: {}", listing, res.error());
    } else {
      logging::L().Warnf("install from marketplace {}: {}", listing, res.error());
    }
    failed({.State = "failed", .MessageKey = f.MessageKey, .Retryable = f.Retryable});
    return {.status = 400, .key = f.MessageKey, .err = res.error()};
  }
  // Say 1.2.0 runs, 1.3.0 is asked for and 1.4.0 arrives. With a snapshot the till returns to
  // 1.2.0, and the record reads active at 1.2.0 with the mismatch message. Without a snapshot, or
  // when the rollback fails, the delivered plug-in is removed and the record reads failed with no
  // version. The caller gets 502 in both cases.
  if (!version.empty() && res->Version != version) {
    // snapshot is true only when was_active is set, which keeps the dereference valid;
    // backOnPrevious does not run without it.
    const bool back = snapshot && backOnPrevious(ctx, deps, plugins, *res, *was_active);
    if (!back) {
      if (auto gone = removeMarketPlugin(ctx, deps, plugins, res->PluginID); !gone) {
        logging::L().Errorf("plugin sync: failed to roll back mismatched install of {} ({}): {}", res->Name,
                            res->PluginID, gone.error());
      }
    }
    // Saved after the removal, because removeMarketPlugin clears the status records of the plug-in
    // and would take this one with it.
    save({.PluginID = res->PluginID, .PluginName = res->Name, .CurrentVersion = back ? was_active->CurrentVersion : "",
          .State = back ? "active" : "failed", .MessageKey = "plugins.install.error.version_mismatch", .Retryable = true});
    return {.status = 502, .key = "plugins.install.error.version_mismatch",
            .err = Errorf("installed version {} does not match requested version {}", res->Version, version)};
  }
  // The record turns active before the reload, so a reload that fails leaves the listing shown as
  // installed, as it is.
  save({.PluginID = res->PluginID, .PluginName = res->Name, .CurrentVersion = res->Version, .State = "active"});
  takeaway::reconcileTaxDeTakeawayOverridesIfActivated(ctx, *deps.Db, res->PluginID);
  reloadAfter(ctx, deps, plugins, "Warning: failed to reload plugin manager: {}");
  return {.result = *res};
}

// The checks go from permission and origin over the replica role and the body to the code gate and
// the terms, and the install comes last. The gate stands before the terms so that a person is not
// asked to accept terms for a listing this build refuses anyway.
void installFromMarketplace(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                            const PluginServices& plugins) {
  if (!canPerform(deps, r, "plugin_management")) return writeInstallResponse(w, 403, "plugins.install.error.forbidden");
  if (!sameOriginRequest(r)) return plainAnswer(w, 403, "cross-site request refused");
  if (!deps.SyncPrimaryURL(r.context()).empty()) return writeInstallResponse(w, 409, "plugins.install.error.replica_use_primary");
  auto body = http::ReadAll(r.body(), 1 << 16);
  // The last argument turns parse exceptions off. Bad JSON comes back as a discarded value and an
  // unread body as null; neither is an object, so both end in the 400 below.
  auto j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  // "accept_terms" counts only as a true JSON value: a text "true" is no acceptance.
  if (!j.is_object() || !j.contains("listing_id") || !j["listing_id"].is_string() ||
      (j.contains("accept_terms") && !j["accept_terms"].is_boolean())) {
    return writeInstallResponse(w, 400, "plugins.install.error.invalid_request");
  }
  auto confirmed = confirmedPermissions(j);
  if (!confirmed) return writeInstallResponse(w, 400, "plugins.install.error.invalid_request");
  const std::string listing = j["listing_id"].get<std::string>();
  if (TrimSpace(listing).empty() || !deps.Db || !deps.Cfg) {
    return writeInstallResponse(w, 400, "plugins.install.error.invalid_request");
  }
  const Context& ctx = r.context();
  auto [type, gate] = refuseCodeInstall(deps, listing);
  if (!gate) return writeInstallResponse(w, 403, "plugins.install.error.code_refused_appstore");
  auto terms = termsGate(ctx, deps, j.value("accept_terms", false), l10n::RequestLocale(r));
  if (!terms) {
    logging::L().Errorf("install from marketplace: record terms acceptance: {}", terms.error());
    return writeInstallResponse(w, writeErrorStatus(terms.error()),
                                writeErrorKey(terms.error(), "settings.error.save_failed"));
  }
  // true means the terms still have to be accepted: nothing has been installed yet, and the client
  // can send the same request again with accept_terms set to true.
  if (*terms) return writeInstallResponse(w, 428, "settings.enrol.terms_required");
  auto out = installListing(ctx, deps, plugins, listing, type, {}, signedInID(r), {}, std::move(*confirmed));
  if (!out.result) return writeInstallResponse(w, out.status, out.key);
  marketEnvelope(w, 200,
                 {{"success", true},
                  {"message", ""},
                  {"message_key", "plugins.install.success"},
                  {"plugin_id", out.result->PluginID}},
                 nullptr);
}

// Both errors go in as causes. Is finds ErrUpdateInstallFailed as well as the original, and
// installRefusalText can still reach a typed refusal inside.
Error updateFailed(const Error& e) {
  return Errorw(ErrUpdateInstallFailed.message() + ": " + e.message(), {ErrUpdateInstallFailed, e});
}

// The listing an installed plug-in came from: its install status record,
// else the cached catalogue by its author and name; "" when none.
std::string updateListing(const Context& ctx, const Deps& deps, std::string_view id) {
  std::string listing;
  // A list that cannot be read is treated like one without a match, and the search goes on in the
  // catalogue.
  if (auto all = market::InstallStatusStore(deps.Db.get()).List(ctx)) {
    for (const auto& [l, rec] : *all) {
      // The loop does not stop at a match, so of several records that name the plug-in the last
      // one in the list's order wins.
      if (rec.PluginID == id) listing = l;
    }
  }
  if (listing.empty()) listing = resolveListingViaCatalog(ctx, deps, id);
  return listing;
}

// The new version's package, downloaded and kept (or the one kept from an
// earlier look, while it is newer than what runs), checked as an install
// checks it: its checksum, its signatures, the marketplace's signature.
struct updatePackage {
  // previous is the version that ran when the package was looked at; the screen shows it as
  // from_version.
  std::string listing, previous;
  plugins::manifest::Manifest manifest;
};

// Leaves the package in the store and installs nothing. applyPluginUpdate finds it there again by
// its listing and checks its version.
Result<updatePackage> keptUpdate(const Context& ctx, const Deps& deps, std::string_view id) {
  if (!deps.SyncPrimaryURL(ctx).empty()) return Fail(ErrUpdateReplica);
  auto installed = deps.InstalledPlugin(id);
  if (!installed) return Fail(ErrUpdateNotInstalled);
  const std::string listing = updateListing(ctx, deps, id);
  if (listing.empty()) return Fail(ErrUpdateNoListing);
  auto [type, gate] = refuseCodeInstall(deps, listing);
  if (!gate) return Fail(gate.error());
  if (!deps.Cfg || !deps.Db) return Fail(ErrUpdateNotConfigured);
  config::Config cfg = prepareCloud(ctx, deps);
  auto in = installerFor(deps, cfg);
  if (!in) return Fail(ErrUpdateNotConfigured);
  auto kept = (*in)->GetStoreDownload(listing);
  // With 1.2.0 running, a kept 1.3.0 is used again without a download. Once 1.3.0 itself runs, the
  // kept package is no longer newer and is fetched anew, as is one that was not kept at all.
  if (!kept || !market::VersionNewer(kept->Version, installed->Version)) {
    auto d = (*in)->DownloadToStore(ctx, requestFor(deps, cfg, listing, type));
    if (!d) return Fail(updateFailed(d.error()));
  }
  // Run for a fresh download and a reused one alike, so a package kept from an earlier look is
  // inspected again before its permissions are shown.
  auto m = (*in)->InspectStoreDownload(ctx, listing);
  if (!m) return Fail(updateFailed(m.error()));
  // The listing was found through a status record or by author and name, which does not prove
  // whose package it delivers. The id in the package's own manifest decides.
  if (m->ID != id) return Fail(ErrUpdateWrongPackage);
  return updatePackage{listing, installed->Version, std::move(*m)};
}

// Before an update: what the new version's verified package declares, for
// the person to allow what it newly asks ("POST /api/plugins/{id}/update"
// then names the version shown and installs that very package).
void prepareUpdate(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices&) {
  if (!canPerform(deps, r, "plugin_management")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  if (!sameOriginRequest(r)) return plainAnswer(w, 403, "cross-site request refused");
  const std::string id = TrimmedCopy(r.PathValue("id"));
  if (id.empty()) return plainAnswer(w, 400, "plugin ID is required");
  const Context& ctx = r.context();
  const std::string locale = l10n::RequestLocale(r);
  auto pkg = keptUpdate(ctx, deps, id);
  if (!pkg) {
    const Error& e = pkg.error();
    if (Is(e, ErrUpdateReplica)) return writeInstallResponse(w, 409, "plugins.manage.error.replica_use_primary");
    if (Is(e, ErrUpdateNotInstalled)) return plainAnswer(w, 404, "Plugin not installed");
    if (Is(e, ErrUpdateNoListing)) return plainAnswer(w, 404, "Plugin has no marketplace listing (manually imported?)");
    if (Is(e, ErrUpdateNotConfigured)) return plainAnswer(w, 503, "Marketplace not configured");
    logging::L().Warnf("[plugins] prepare the update of {}: {}", id, e);
    // Goes from the particular to the general: the wrong package, then a refusal with a sentence
    // of its own, then the classifier's text. The answer carries a translated sentence here, where
    // updatePlugin and the install route may send a key.
    std::string text = Is(e, ErrUpdateWrongPackage) ? l10n::T(locale, "plugins.manage.update_wrong_package").str()
                                                     : installRefusalText(locale, e);
    if (text.empty()) text = l10n::T(locale, market::ClassifyInstallError(e, hasOwner(ctx, deps)).MessageKey).str();
    return marketEnvelope(w, 502, nullptr, text);
  }
  // What the listing names, to mark what the package asks beyond it.
  std::vector<std::string> listed;
  // What the listing names is an extra. Without a repository, a snapshot or a match, listed stays
  // empty and the answer still goes out.
  if (auto repo = catalogRepository(deps)) {
    if (auto snap = repo->GetOrFetch(ctx, tillCatalogKey(deps)); snap && snap->snapshot) {
      if (auto found = market::IndexCatalog(snap->snapshot.get()).Resolve(pkg->listing, "", "")) {
        listed = found->Permissions;
      }
    }
  }
  // Maps each recorded permission to whether it was granted. A name that is missing was not
  // recorded for the installed version, which is something else than false, recorded but not
  // granted.
  std::map<std::string, bool, std::less<>> had;
  // Unlike the listing, this read has to succeed: with an empty map, permissions the plug-in
  // already has would be shown as newly asked.
  if (auto rows = pluginreg::PluginPermissionsRepo().ListPermissions(ctx, *deps.Db, id)) {
    for (const auto& p : *rows) had.emplace(p.Permission, p.Granted);
  } else {
    logging::L().Warnf("[plugins] permissions of {}: {}", id, rows.error());
    return marketEnvelope(w, 500, nullptr, l10n::T(locale, "common.error.server").str());
  }
  nlohmann::json perms = nlohmann::json::array();
  for (const auto& c : PackageConsent(pkg->manifest, listed, &had, locale)) {
    perms.push_back({{"name", c.Name}, {"desc", c.Desc}, {"held", c.Held}, {"required", c.Required},
                     {"unlisted", c.Unlisted}, {"kept", c.Kept}, {"granted", c.Granted}});
  }
  marketEnvelope(w, 200,
                 {{"plugin_id", id}, {"from_version", pkg->previous}, {"version", pkg->manifest.Version},
                  {"permissions", std::move(perms)}},
                 nullptr);
}

// The body chooses between two updates: with "version" the kept package of that version is
// installed, without it the marketplace delivers one now. The errors known by identity get their
// own status and text, and what is left ends in 502.
void updatePlugin(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!canPerform(deps, r, "plugin_management")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  if (!sameOriginRequest(r)) return plainAnswer(w, 403, "cross-site request refused");
  std::string id = TrimmedCopy(r.PathValue("id"));
  if (id.empty()) return plainAnswer(w, 400, "plugin ID is required");
  // A body names what the person let the new version do; none lets it do nothing new.
  auto body = http::ReadAll(r.body(), 1 << 16);
  // An empty body is read as an empty object, so a bare POST is a valid update that confirms
  // nothing. Bad JSON gives a discarded value, which is no object and leaves confirmed empty for
  // the 400 below.
  auto j = body && !TrimSpace(*body).empty() ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json::object();
  auto confirmed = j.is_object() ? confirmedPermissions(j) : std::nullopt;
  if (!confirmed) return plainAnswer(w, 400, "invalid request body");
  // The version the person was shown: that kept package and no other.
  std::string shown;
  // j is an object by now, or confirmed would have been empty. A version of nothing but blanks
  // trims to "" and counts as none named.
  if (auto v = j.find("version"); v != j.end()) {
    if (!v->is_string()) return plainAnswer(w, 400, "invalid request body");
    shown = TrimmedCopy(v->get<std::string>());
  }
  auto res = applyPluginUpdate(r.context(), deps, plugins, id, signedInID(r), std::move(*confirmed), shown);
  if (res) {
    return marketEnvelope(w, 200,
                  {{"from_version", res->first},
                   {"to_version", res->second},
                   {"message", fmt::format("Plugin updated from {} to {}", res->first, res->second)}},
                  nullptr);
  }
  const Error& e = res.error();
  if (Is(e, ErrUpdateReplica)) return writeInstallResponse(w, 409, "plugins.manage.error.replica_use_primary");
  if (Is(e, ErrUpdateNotInstalled)) return plainAnswer(w, 404, "Plugin not installed");
  if (Is(e, ErrUpdateNoListing)) return plainAnswer(w, 404, "Plugin has no marketplace listing (manually imported?)");
  if (Is(e, ErrUpdateNotConfigured)) return plainAnswer(w, 503, "Marketplace not configured");
  if (Is(e, ErrUpdateChanged)) return LocalizedError(w, r, 409, "plugins.manage.update_changed");
  if (Is(e, ErrUpdateWrongPackage)) return LocalizedError(w, r, 502, "plugins.manage.update_wrong_package");
  plainAnswer(w, 502, "Update failed: " + e.message());
}

// --- The store of kept downloads ---------------------------------------------

struct StoreGate {
  // Held by reference, which suits a gate built for one call inside a handler and not kept beyond
  // it.
  const Deps& deps;
  // True for the actions that a replica has to leave to its primary. storeDelete passes false, so
  // a replica can still clear its own kept downloads.
  bool change = true;
  // After nullopt the answer has been written and the caller must return at once. A value is the
  // trimmed listing id, and then Db and Cfg are known to be set, which the handlers rely on when
  // they dereference them. The form is parsed here too, before they read accept_terms and
  // permission from it.
  std::optional<std::string> pass(http::ResponseWriter& w, http::Request& r) const {
    if (!canPerform(deps, r, "plugin_management")) {
      storeAnswer(w, 403, "plugins.install.error.forbidden");
      return std::nullopt;
    }
    if (!sameOriginRequest(r)) {
      plainAnswer(w, 403, "cross-site request refused");
      return std::nullopt;
    }
    if (change && !deps.SyncPrimaryURL(r.context()).empty()) {
      storeAnswer(w, 409, "plugins.install.error.replica_use_primary");
      return std::nullopt;
    }
    r.ParseForm().Ignore(
        "a body that does not parse reads as an empty form, which the checks below treat as missing");  // a malformed
                                                                                                        // body leaves
                                                                                                        // the listing
                                                                                                        // empty,
                                                                                                        // answered
                                                                                                        // below
    std::string listing = TrimmedCopy(r.FormValue("listing_id"));
    if (listing.empty() || !deps.Db || !deps.Cfg) {
      storeAnswer(w, 400, "plugins.install.error.invalid_request");
      return std::nullopt;
    }
    return listing;
  }
};

// Brings the package into the store without installing it. The listing's install status is left
// alone, so a failed download does not change what is shown of a running plug-in.
void storeDownload(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto listing = StoreGate{deps}.pass(w, r);
  if (!listing) return;
  const Context& ctx = r.context();
  std::string accept = r.FormValue("accept_terms");
  // A form carries text and no booleans: "on" is what a ticked checkbox sends by default, and "1"
  // is taken as well. Any other text is no acceptance.
  auto terms = termsGate(ctx, deps, accept == "on" || accept == "1", l10n::RequestLocale(r));
  if (!terms) {
    logging::L().Errorf("store download: record terms acceptance: {}", terms.error());
    return storeAnswer(w, writeErrorStatus(terms.error()), writeErrorKey(terms.error(), "settings.error.save_failed"));
  }
  if (*terms) return storeAnswer(w, 428, "settings.enrol.terms_required");
  auto [type, gate] = refuseCodeInstall(deps, *listing);
  if (!gate) return storeAnswer(w, 403, "plugins.install.error.code_refused_appstore");
  enroll::DBSettings s(*deps.Db);
  // Registers directly and not through prepareCloud, so the signing key is not asked for at this
  // point; storeInstall sees to it before it installs.
  config::Config cfg = enroll::EnsureRegistered(ctx, *deps.Cfg, s);
  checkinAfterRegistration(deps, cfg);
  auto in = installerFor(deps, cfg);
  if (!in) return storeAnswer(w, 500, "plugins.install.error.configuration");
  auto d = (*in)->DownloadToStore(ctx, requestFor(deps, cfg, *listing, type));
  if (!d) {
    logging::L().Warnf("[PluginStore] download {}: {}", *listing, d.error());
    auto f = market::ClassifyInstallError(d.error(), hasOwner(ctx, deps));
    // This action only downloads, so the general retry message gives way to one that names the
    // download.
    if (f.MessageKey == "plugins.install.error.retryable") f.MessageKey = "plugins.install.error.download_failed";
    // A classifier status of 0 means it chose none, and 502 is answered in its place.
    return storeAnswer(w, f.Status ? f.Status : 502, f.MessageKey);
  }
  storeAnswer(w, 200, "downloaded v" + d->Version);
}

// A failed reinstall never hides a working installation.
void recordStoreInstallFailure(const Context& ctx, const Deps& deps, const std::string& listing,
                               const market::InstallFailure& f) {
  market::InstallStatusStore status(deps.Db.get());
  auto old = status.Get(ctx, listing);
  if (!old) logging::L().Warnf("[PluginStore] read install status {}: {}", listing, old.error());
  // A record that cannot be read counts as none, so the failure is then saved without a plug-in id
  // or name.
  market::InstallStatusRecord prev = old && old->second ? old->first : market::InstallStatusRecord{};
  // An active record is not enough to be left alone: the plug-in has to be installed now as well.
  // A record still reading active for a plug-in that is gone is replaced by the failure.
  if (prev.State == "active" && !prev.PluginID.empty() && deps.InstalledPlugin(prev.PluginID)) return;
  if (auto st = status.Save(ctx, {.ListingID = listing, .PluginID = prev.PluginID, .PluginName = prev.PluginName,
                                  .State = "failed", .MessageKey = f.MessageKey, .Retryable = f.Retryable});
      !st) {
    logging::L().Warnf("[PluginStore] save install status {}: {}", listing, st.error());
  }
}

// Works from the package storeDownload kept, so the terms question and the registration belong to
// that earlier step, and the signing key is what is seen to here. Without a kept package the
// installer's error takes the failure path below.
void storeInstall(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  auto listing = StoreGate{deps}.pass(w, r);
  if (!listing) return;
  const Context& ctx = r.context();
  enroll::DBSettings s(*deps.Db);
  config::Config cfg = enroll::EnsureSigningKey(ctx, *deps.Cfg, s);
  auto in = installerFor(deps, cfg);
  if (!in) return storeAnswer(w, 500, "plugins.install.error.configuration");
  // The permissions the person was shown and allowed; the rest wait for a grant.
  std::set<std::string> confirmed;
  // The field can be repeated, one value for each permission allowed, and the set drops
  // duplicates. When the field is absent the set stays empty, which allows nothing.
  if (const auto* all = r.post_form().All("permission")) confirmed.insert(all->begin(), all->end());
  auto res = (*in)->InstallFromStore(ctx, *listing, listingCatalogTier(deps, *listing), signedInID(r),
                                     std::move(confirmed));
  if (!res) {
    logging::L().Warnf("[PluginStore] install {}: {}", *listing, res.error());
    auto f = market::ClassifyInstallError(res.error(), hasOwner(ctx, deps));
    recordStoreInstallFailure(ctx, deps, *listing, f);
    // A refusal that can be told in words is told so; the rest by its key.
    std::string why = installRefusalText(l10n::RequestLocale(r), res.error());
    return storeAnswer(w, f.Status ? f.Status : 400, why.empty() ? f.MessageKey : why);
  }
  (void)market::InstallStatusStore(deps.Db.get())  // the install stands; a lost record shows a stale state
      .Save(ctx, {.ListingID = *listing, .PluginID = res->PluginID, .PluginName = res->Name,
                  .CurrentVersion = res->Version, .State = "active"});
  reloadAfter(ctx, deps, plugins, "[PluginStore] reload after install: {}");
  storeAnswer(w, 200, fmt::format("installed {} v{}", res->Name, res->Version));
}

void storeDelete(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto listing = StoreGate{deps, false}.pass(w, r);
  if (!listing) return;
  auto in = installerFor(deps, enroll::Effective(*deps.Cfg));
  if (!in) return storeAnswer(w, 500, "plugins.install.error.configuration");
  if (auto st = (*in)->DeleteStoreDownload(*listing); !st) return storeAnswer(w, 500, "delete failed: " + st.error().message());
  storeAnswer(w, 200, "download deleted");
}

}  // namespace

// Finds a listing by the author and name in the plug-in's registry row, for a plug-in that no
// status record ties to one. An unknown id, an inactive plug-in or a missing author gives "": a
// name without its author could match somebody else's listing.
std::string resolveListingViaCatalog(const Context& ctx, const Deps& deps, std::string_view id) {
  auto repo = catalogRepository(deps);
  if (!repo || !deps.Db) return "";
  std::string author, name;
  int64_t active = 0;
  if (!deps.Db->QueryRow(ctx, "SELECT coalesce(author, ''), name, is_active FROM plugins WHERE id = ?", id)
           .Scan(author, name, active) ||
      !active || author.empty()) {
    return "";
  }
  // May go to the network when the cache is cold, unlike the type and tier look-ups, which read
  // the cached snapshot.
  auto snap = repo->GetOrFetch(ctx, tillCatalogKey(deps));
  if (!snap || !snap->snapshot) return "";
  // The empty first argument leaves the match to author and name; prepareUpdate does the reverse
  // and resolves by the listing id alone.
  auto found = market::IndexCatalog(snap->snapshot.get()).Resolve("", author, name);
  if (!found) return "";
  // An entry without a listing id goes by its plug-in id, which cachedListing accepts in the same
  // way.
  return found->ListingID.empty() ? found->ID : found->ListingID;
}

// Answers the versions before and after the update. A set shown_version restricts it to the kept
// package of that version; an empty one lets the marketplace deliver. confirmed is what a person
// allowed, and the unattended ApplyUpdate passes an empty set. A status record that cannot be
// saved is logged and does not change the answer.
Result<std::pair<std::string, std::string>> applyPluginUpdate(const Context& ctx, const Deps& deps,
                                                              const PluginServices& plugins, std::string_view id,
                                                              std::string actor,
                                                              std::optional<std::set<std::string>> confirmed,
                                                              std::string shown_version) {
  if (!deps.SyncPrimaryURL(ctx).empty()) return Fail(ErrUpdateReplica);
  auto installed = deps.InstalledPlugin(id);
  if (!installed) return Fail(ErrUpdateNotInstalled);
  // Read before the install replaces it: it names the folder to take the snapshot from and is the
  // first half of the answer.
  const std::string previous = installed->Version;
  market::InstallStatusStore status(deps.Db.get());
  const std::string listing = updateListing(ctx, deps, id);
  if (listing.empty()) return Fail(ErrUpdateNoListing);
  auto [type, gate] = refuseCodeInstall(deps, listing);
  if (!gate) return Fail(gate.error());
  const std::string live = paths::Plugins({id, previous});
  // Has to happen while the previous version's files are still in place. A failure is logged and
  // the update goes on, at the price that a later rollback to this version may find no copy.
  if (auto st = plugins::manager::RollbackManager(*deps.Db, paths::Plugins()).StoreVersion(id, previous, live); !st) {
    if (Is(st.error(), plugins::manager::ErrVersionSourceMissing)) {
      logging::L().Infof("plugin update: {}@{} has no files on disk, so its rollback snapshot could not be refreshed: {}",
                         id, previous, st.error());
    } else {
      logging::L().Warnf("Failed to store version for rollback: {}", st.error());
    }
  }
  if (!deps.Cfg || !deps.Db) return Fail(ErrUpdateNotConfigured);
  config::Config cfg = prepareCloud(ctx, deps);
  auto in = installerFor(deps, cfg);
  if (!in) return Fail(ErrUpdateNotConfigured);
  std::string pid(id);
  auto progress = [&](std::string_view s) {
    if (auto st = status.Save(ctx, {.ListingID = listing, .PluginID = pid, .State = std::string(s)}); !st)
      logging::L().Warnf("market install {}: save its state: {}", listing, st.error());  // progress only
  };
  // A Result has to start with something. Each branch below either overwrites this failure or
  // returns.
  Result<market::MarketplaceInstallResult> res = Fail(ErrUpdateChanged);
  if (!shown_version.empty()) {
    // The package the person was shown what it asks of, kept since its
    // download: that one and no other, or nothing.
    auto kept = (*in)->GetStoreDownload(listing);
    // If the person was shown 1.3.0 and the store now holds 1.4.0 or nothing, the consent does not
    // cover what would be installed. The update stops, and the package has to be prepared and
    // shown again.
    if (!kept || kept->Version != shown_version) return Fail(ErrUpdateChanged);
    // Stands before the "installing" record, so a package of another plug-in is turned away with
    // the listing's status unchanged.
    if (auto m = (*in)->InspectStoreDownload(ctx, listing); m && m->ID != id) return Fail(ErrUpdateWrongPackage);
    progress("installing");
    res = (*in)->InstallFromStore(ctx, listing, listingCatalogTier(deps, listing), actor, std::move(confirmed));
  } else {
    auto req = requestFor(deps, cfg, listing, type);
    req.Actor = std::move(actor);
    req.Confirmed = std::move(confirmed);
    // Here the installer reports its own steps, whereas the kept package has no such callback and
    // gets its single "installing" record by hand.
    req.OnState = progress;
    res = (*in)->Install(ctx, req);
  }
  if (!res) {
    auto f = market::ClassifyInstallError(res.error(), hasOwner(ctx, deps));
    if (auto st = status.Save(ctx, {.ListingID = listing,
                                    .PluginID = pid,
                                    .State = "failed",
                                    .MessageKey = f.MessageKey,
                                    .Retryable = f.Retryable});
        !st)
      logging::L().Warnf("market install {}: save its state: {}", listing,
                         st.error());  // the failure is answered either way
    return Fail(updateFailed(res.error()));
  }
  if (auto st = status.Save(ctx, {.ListingID = listing,
                                  .PluginID = res->PluginID,
                                  .PluginName = res->Name,
                                  .CurrentVersion = res->Version,
                                  .State = "active"});
      !st)
    logging::L().Warnf("market install {}: save its state: {}", listing, st.error());  // the update stands either way
  reloadAfter(ctx, deps, plugins, "Warning: failed to reload plugin manager: {}");
  return std::pair{previous, res->Version};
}

// Uninstalls a plug-in, or switches it off when it is built in, and answers a line that says which
// of the two happened. installListing also uses it to undo a pinned install that delivered the
// wrong version.
Result<std::string> removeMarketPlugin(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                       const std::string& id) {
  // The id goes on to code that deletes the plug-in's files, so its form is checked before
  // anything is touched.
  if (auto st = plugins::manifest::ValidatePluginID(id); !st) return Fail(Wrap(st.error(), "invalid plugin id"));
  pluginreg::PluginRepo repo;
  auto trust = repo.PluginTrustLevel(ctx, *deps.Db, id);
  if (!trust) return Fail(trust.error());
  // The trust level "system" marks a built-in plug-in, whose files stay while its active flag is
  // cleared. An id without a registry row counts as not built in and takes the uninstall branch.
  const bool builtin = trust->found && trust->value == "system";
  if (builtin) {
    if (auto st = repo.SetPluginActive(ctx, *deps.Db, id, false); !st) {
      return Fail(Wrap(st.error(), fmt::format("switch off built-in plugin {}", id)));
    }
  } else if (auto st = plugins::manager::UninstallPluginTree(ctx, *deps.Db, paths::Plugins(), id); !st) {
    return Fail(st.error());
  }
  // From here on the removal stands: a status record that cannot be cleared or a failed reload is
  // logged, and the answer is still a success.
  if (auto st = market::InstallStatusStore(deps.Db.get()).ClearForPlugin(ctx, id); !st) {
    logging::L().Warnf("warning: failed to clear install status for {}: {}", id, st.error());
  }
  if (auto st = deps.ReloadPlugins(ctx, plugins); !st) {
    logging::L().Warnf("warning: failed to reload plugin manager after {} {}: {}", builtin ? "switching off" : "uninstall",
                       id, st.error());
  }
  return (builtin ? "switched off built-in " : "uninstalled ") + id;
}

// An install without a person at the screen: there is no actor and no confirmed set, and the terms
// are not asked about. A replica is turned away, because its plug-ins come from the main till.
Result<std::string> cloudInstallPlugin(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                       const std::string& listing) {
  if (!deps.Db || !deps.Cfg) return Fail(Error("plugin installs are not available on this till"));
  if (!deps.SyncPrimaryURL(ctx).empty()) return Fail(Error("this till follows a main till: plugins come from it"));
  auto [type, gate] = refuseCodeInstall(deps, listing);
  if (!gate) return Fail(gate.error());
  auto out = installListing(ctx, deps, plugins, listing, type);
  // The text reads as the key, a colon and the cause, and the cause is kept inside so that Is
  // still finds it. A blocked registration has no cause and gives the key alone.
  if (!out.result)
    return Fail(Errorw(out.key + (out.err ? ": " + out.err->message() : ""),
                       out.err ? std::vector{*out.err} : std::vector<Error>{}));
  return fmt::format("installed {} v{}", out.result->PluginID, out.result->Version);
}

// Takes a pinned version and a pre-install step from its caller. Unlike cloudInstallPlugin it does
// not turn a replica away, so a till that follows a primary can install through it. A failure
// carries the message key, and the cause when there is one.
MarketInstallOutcome marketInstall(const Context& ctx, const Deps& deps, const PluginServices& plugins,
                                   std::string_view listing, std::string_view version, const MarketPreInstall& pre) {
  if (!deps.Db || !deps.Cfg) return {.message_key = "plugins.install.error.configuration"};
  auto [type, gate] = refuseCodeInstall(deps, listing);
  if (!gate) {
    return {.message_key = "plugins.install.error.code_refused_appstore", .message = gate.error().message(),
            .err = gate.error()};
  }
  auto out = installListing(ctx, deps, plugins, std::string(listing), type, std::string(version), {}, pre);
  if (!out.result) {
    // runs_in_cloud sets apart a plug-in the till refuses because it runs in the cloud, so a
    // caller need not treat it like a failed install.
    return {.message_key = out.key, .message = out.err ? out.err->message() : std::string(), .err = out.err,
            .runs_in_cloud = out.err && Is(*out.err, plugins::verify::ErrRunsInCloud)};
  }
  return {.ok = true, .plugin_id = out.result->PluginID};
}

namespace {

// Offers the functions above through the PluginInstalls interface. It holds deps and plugins by
// reference and hands them to its follower, so both have to outlive the object, however long its
// shared pointer is kept.
class pluginInstalls final : public PluginInstalls {
 public:
  pluginInstalls(const Deps& deps, const PluginServices& plugins)
      : deps_(deps), plugins_(plugins), checks_(checksPluginUpdates(deps)), follower_(deps, plugins) {}
  bool ChecksUpdates() const override { return checks_; }
  Result<std::vector<PendingUpdate>> PendingUpdates(const Context& ctx) override {
    return pendingPluginUpdates(ctx, deps_);
  }
  Status ApplyUpdate(const Context& ctx, std::string_view id) override {
    // No person saw what the new version asks: what it had stays granted and
    // a permission it newly asks waits for a manager's grant.
    auto r = applyPluginUpdate(ctx, deps_, plugins_, id, {}, std::set<std::string>{});
    if (!r) return Fail(r.error());
    return Ok();
  }
  MarketInstallOutcome Install(const Context& ctx, std::string_view listing, std::string_view version,
                               const MarketPreInstall& pre) override {
    return marketInstall(ctx, deps_, plugins_, listing, version, pre);
  }
  // The same follower serves each call for as long as this object lives.
  bool FollowPluginSet(const Context& ctx, std::span<const syncstore::PluginSyncRow> rows) override {
    return follower_.convergePluginSet(ctx, rows);
  }

 private:
  const Deps& deps_;
  const PluginServices& plugins_;
  const bool checks_;  // a catalogue when made: the start makes it after the marketplace configuration is read
  PluginSetFollower follower_;
};

}  // namespace

std::shared_ptr<PluginInstalls> NewPluginInstalls(const Deps& deps, const PluginServices& plugins) {
  return std::make_shared<pluginInstalls>(deps, plugins);
}

// The handlers made here keep deps by reference, so it has to live as long as the router can call
// them.
void registerMarketInstallAPI(auth::Router& router, const Deps& deps, const PluginServices& plugins) {
  auto h = [&deps](void (*fn)(http::ResponseWriter&, http::Request&, const Deps&)) {
    return [&deps, fn](http::ResponseWriter& w, http::Request& r) { fn(w, r, deps); };
  };
  // For handlers that take the plug-in services as well; h serves those that need deps alone.
  auto hp = [&deps, &plugins](auto fn) { return bindDeps(deps, plugins, fn); };
  // The routes ask just for a signed-in user. The right to manage plug-ins is tested inside each
  // handler, directly or through StoreGate, so a handler added here needs that test of its own.
  auto p = auth::kSignedInRoute;
  router.Handle("POST /api/plugins/install-from-marketplace", hp(installFromMarketplace), p);
  router.Handle("POST /api/plugins/{id}/update", hp(updatePlugin), p);
  router.Handle("POST /api/plugins/{id}/update/prepare", hp(prepareUpdate), p);
  router.Handle("POST /api/plugins/store/download", h(storeDownload), p);
  router.Handle("POST /api/plugins/store/install", hp(storeInstall), p);
  router.Handle("POST /api/plugins/store/delete-download", h(storeDelete), p);
}

}  // namespace cv::pages::pluginmgmt
