/*
 * Keeps the last install outcome per marketplace listing and turns an install error into a message
 * key, text, retry flag and status. The store passes records to and from InstallStatusRepo,
 * trimming ids and stamping the time on the way, and treats a missing database as an empty one.
 * Classification runs from the most precise evidence to the least: the marketplace's own code,
 * then known error values, then phrases in the message text, and last a general answer that allows
 * a retry. The first match wins, so the order of the checks is part of the result.
 */
#include "internal/plugins/market/status.h"

#include "internal/plugins/market/download.h"

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/netaccess/http.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/plugins/market/market.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/plugins/verify/run_hosts.h"

namespace cv::plugins::market {

namespace {

// Fills the record by position. Nearly all fields are strings, so a changed field order in
// InstallStatusRecord would still compile and put values in the wrong places.
InstallStatusRecord fromRow(const pluginreg::InstallStatusRow& r) {
  return {r.ListingID, r.PluginID, r.PluginName, r.TargetVersion, r.CurrentVersion, r.State, r.MessageKey,
          r.Retryable, r.UpdatedAt};
}

// A plain, case-sensitive substring search: the text must already be lower case, and so must the
// phrases. An empty list gives false.
bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Takes the record by value so that it can trim the listing id and set the time on its own copy;
// an UpdatedAt given by the caller is overwritten. Ok does not prove that a row was written, since
// a missing database or a blank listing id also ends in Ok.
Status InstallStatusStore::Save(const Context& ctx, InstallStatusRecord r) const {
  r.ListingID = TrimmedCopy(r.ListingID);
  if (!db_ || r.ListingID.empty()) return Ok();
  r.UpdatedAt = FormatRFC3339UTC(clock::Now());
  return pluginreg::InstallStatusRepo().Upsert(
      ctx, *db_,
      {r.ListingID, r.PluginID, r.PluginName, r.TargetVersion, r.CurrentVersion, r.State, r.MessageKey, r.Retryable,
       r.UpdatedAt});
}

// Has three outcomes: an error when the read failed, an empty record with false when there is no
// row or no database, and the record with true. Check the flag before using the record, because
// "not found" is not an error here.
Result<std::pair<InstallStatusRecord, bool>> InstallStatusStore::Get(const Context& ctx,
                                                                      std::string_view listing_id) const {
  if (!db_) return std::pair{InstallStatusRecord{}, false};
  auto r = pluginreg::InstallStatusRepo().Get(ctx, *db_, TrimSpace(listing_id));
  if (!r) return Fail(r.error());
  if (!r->found) return std::pair{InstallStatusRecord{}, false};
  return std::pair{fromRow(r->row), true};
}

// The map is keyed and therefore sorted by listing id; ListingsByPlugin relies on that order when
// two listings name the same plug-in.
Result<std::map<std::string, InstallStatusRecord>> InstallStatusStore::List(const Context& ctx) const {
  std::map<std::string, InstallStatusRecord> out;
  if (!db_) return out;
  auto rows = pluginreg::InstallStatusRepo().List(ctx, *db_);
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) out[r.ListingID] = fromRow(r);
  return out;
}

// The blank check matters because records may have an empty PluginID: a blank id must not reach
// the delete as a value to match.
Status InstallStatusStore::ClearForPlugin(const Context& ctx, std::string_view plugin_id) const {
  std::string id = TrimmedCopy(plugin_id);
  if (!db_ || id.empty()) return Ok();
  return pluginreg::InstallStatusRepo().DeleteForPlugin(ctx, *db_, id);
}

// Turns the listing map round. If "l-a" and "l-b" both name the same plug-in, "l-b" is kept, since
// listings are visited in ascending order and the later one overwrites. A failed read gives an
// empty map, so callers cannot tell it from having no installs.
std::map<std::string, std::string> InstallStatusStore::ListingsByPlugin(const Context& ctx) const {
  std::map<std::string, std::string> out;
  if (auto all = List(ctx)) {
    for (const auto& [listing, r] : *all) {
      if (!r.PluginID.empty()) out[r.PluginID] = listing;
    }
  }
  return out;
}

// Compares the code exactly and answers nothing for an unknown one, which lets
// ClassifyInstallError go on to its other checks. None of these answers is retryable: the same
// request would meet the same refusal until the till's registration, its account or the chosen
// listing changes.
std::optional<InstallFailure> MarketplaceCodeFailure(const Error& err, bool has_owner) {
  const APIError* api = As<APIError>(err);
  if (!api) return std::nullopt;
  const std::string& c = api->Code;
  // The credential no longer works. The remedy depends on has_owner: pairing again with the shop
  // if there is one, otherwise a new registration in Settings.
  if (c == "unauthorized" || c == "token_retired") {
    return has_owner ? InstallFailure{"plugins.install.error.pair_again", "Pair this till with your shop again.", false, 403}
                     : InstallFailure{"plugins.install.error.register_new",
                                      "Reconnect this till in Settings → Till registration.", false, 403};
  }
  // Reason only refines the message. An empty or unknown reason falls through to "removed".
  if (c == "device_revoked") {
    if (api->Reason == "moved") return InstallFailure{"plugins.install.error.till_moved", "This till was moved to another shop.", false, 403};
    if (api->Reason == "replaced") {
      return InstallFailure{"plugins.install.error.till_replaced",
                            "This till was replaced by another till in your shop.", false, 403};
    }
    return InstallFailure{"plugins.install.error.till_removed", "This till was removed from your shop.", false, 403};
  }
  if (c == "device_mismatch") return InstallFailure{"plugins.install.error.pair_again", "Pair this till with your shop again.", false, 403};
  if (c == "listing_not_found") {
    return InstallFailure{"plugins.install.error.not_found", "The selected plugin was not found in the catalog.", false, 404};
  }
  if (c == "registered_required") {
    return InstallFailure{"plugins.install.error.registered_required", "This plugin requires a claimed store account.",
                          false, 403};
  }
  if (c == "service_unavailable") {
    return InstallFailure{"plugins.install.error.service_unavailable",
                          "Plugin downloads are not available for this shop.", false, 403};
  }
  if (c == "store_auth_required") {
    return InstallFailure{"plugins.install.error.pair_required",
                          "Pair this till with your shop to install this plugin.", false, 403};
  }
  return std::nullopt;
}

// Cancellation is tested first, so an error that matches both ErrCanceled and a network error is
// not reported as an unreachable marketplace.
bool marketplaceUnreachable(const Error& err) {
  if (Is(err, ErrCanceled)) return false;
  for (const Error* e : {&ErrDeadlineExceeded, &netaccess::ErrDNS, &netaccess::ErrTimeout,
                         &netaccess::ErrNetworkUnreachable, &netaccess::ErrHostUnreachable,
                         &netaccess::ErrConnectionRefused}) {
    if (Is(err, *e)) return true;
  }
  return false;
}

// This list is kept by hand: a key added to either classifier has to be added here too. The array
// is static, so the returned span stays valid after the call.
std::span<const std::string_view> InstallFailureKeys() {
  static constexpr std::string_view kKeys[] = {
      "plugins.install.error.pair_again",          "plugins.install.error.register_new",
      "plugins.install.error.till_moved",          "plugins.install.error.till_replaced",
      "plugins.install.error.till_removed",        "plugins.install.error.not_found",
      "plugins.install.error.registered_required", "plugins.install.error.service_unavailable",
      "plugins.install.error.pair_required",       "plugins.install.error.code_refused_appstore",
      "plugins.install.error.incompatible",        "plugins.install.error.revoked",
      "plugins.install.error.unreachable",         "plugins.install.error.checksum",
      "plugins.install.error.configuration",       "plugins.install.error.invalid_package",
      "plugins.install.error.payment_conflict",    "plugins.install.error.page_conflict",
      "plugins.install.error.page_route_conflict", "plugins.install.error.retryable",
  };
  return kKeys;
}

// Where an answer below gives no retry flag or status, the defaults of InstallFailure apply: not
// retryable, and status 0.
InstallFailure ClassifyInstallError(const Error& err, bool has_owner) {
  if (auto f = MarketplaceCodeFailure(err, has_owner)) return *f;
  const InstallFailure incompatible{"plugins.install.error.incompatible", "This plugin is not compatible with this till."};
  if (Is(err, verify::ErrCodePluginsRefused)) {
    return {"plugins.install.error.code_refused_appstore", "This build of the app cannot install this plugin.", false, 403};
  }
  if (Is(err, verify::ErrRunsInCloud)) return incompatible;
  if (Is(err, verify::ErrReleaseRevoked)) {
    return {"plugins.install.error.revoked",
            "The marketplace has withdrawn this plugin version, so it can't be installed. Install another version."};
  }
  if (marketplaceUnreachable(err)) return {"plugins.install.error.unreachable", "Can't reach the plugin marketplace.", true};
  // A download damaged on the way; the next try fetches it afresh.
  if (Is(err, ErrChecksumMismatch)) {
    // This has to come before the text checks. There, the words "checksum mismatch" mean a package
    // that failed verification, which is not retryable, whereas this error value allows another
    // try.
    return {"plugins.install.error.checksum",
            "The downloaded plugin was damaged on the way (its checksum did not match). Try again.", true};
  }
  // Errors without a known value are judged by their wording, so rewording a message elsewhere can
  // change the answer here. Lower-casing lets "Not Configured" match "not configured".
  std::string t = ToLowerASCII(TrimSpace(err.message()));
  if (!t.empty()) {
    if (containsAny(t, {"incompatible architecture"})) return incompatible;
    if (containsAny(t, {"not configured"})) {
      return {"plugins.install.error.configuration", "Marketplace installation is not configured."};
    }
    if (containsAny(t, {"signature mismatch", "artifact hash", "verify manifest", "manifest validation",
                        "executable not found", "incomplete", "checksum mismatch"})) {
      return {"plugins.install.error.invalid_package", "The plugin package failed verification."};
    }
    // Needs one phrase from each list: the subject and the kind of conflict. "payment entry key x
    // is already provided by plugin y" matches, while a message that only mentions a payment entry
    // key goes on to the checks below.
    if (containsAny(t, {"payment entry key", "payment entry label"}) &&
        containsAny(t, {"collides with", "belongs to plugin", "is already provided by plugin", "is already used by plugin"})) {
      return {"plugins.install.error.payment_conflict",
              "This plugin's payment key or label conflicts with an existing one."};
    }
    if (containsAny(t, {"page entry key"}) && containsAny(t, {"is already provided by plugin"})) {
      return {"plugins.install.error.page_conflict", "This plugin's page key conflicts with an existing one."};
    }
    // Differs from the check above only in "route" instead of "key", so that the person learns
    // which of the two values is taken.
    if (containsAny(t, {"page entry route"}) && containsAny(t, {"is already provided by plugin"})) {
      return {"plugins.install.error.page_route_conflict", "This plugin's page route conflicts with an existing one."};
    }
    // These never succeed when tried again.
    if (containsAny(t, {"incompatible pos version"})) return incompatible;
  }
  // An unrecognised or blank error ends here and is offered for retry. A new permanent failure
  // therefore needs its own check above.
  return {"plugins.install.error.retryable", "Install failed. You can retry.", true};
}

}  // namespace cv::plugins::market
