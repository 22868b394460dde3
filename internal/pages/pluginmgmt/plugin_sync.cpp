/*
 * Brings a till's marketplace plug-ins in line with the rows its main till sends. A pass of
 * convergePluginSet installs or re-fetches first, then lets followMarketplaceState switch plug-ins
 * on and off, then uninstalls listings that are no longer wanted, and last closes problems that no
 * longer apply. The order matters: a plug-in installed early in the pass gets its on/off state in
 * the same pass. A failure in one row clears the converged result but does not stop the other
 * rows. Two kinds of state outlive a pass: the re-fetch counts in broken_, guarded by mu_, and the
 * open problems in the logger, keyed by a prefix plus the listing id.
 */
#include "internal/pages/pluginmgmt/plugin_sync.h"

#include <set>
#include <vector>

#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_update_scheduler.h"
#include "internal/pages/pluginmgmt/enable_refusal.h"
#include "internal/pages/pluginmgmt/market_install.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/market/status.h"
#include "internal/syncstore/plugins_bundle.h"

namespace cv::pages::pluginmgmt {

namespace {

constexpr int kFreeRefetches = 5, kSkippedTicks = 10;
// The part after the prefix must stay the bare listing id, because the sweep at the end of
// convergePluginSet cuts the prefix off and looks the rest up in the wanted set.
constexpr std::string_view kBroken = "plugin_sync.broken:", kInstall = "plugin_sync.install:",
                           kState = "plugin_sync.state:", kUninstall = "plugin_sync.uninstall:";

std::string key(std::string_view prefix, std::string_view listing) { return std::string(prefix) + std::string(listing); }
// Both ids are needed: the listing id names what to fetch and keys the problems, the plug-in id
// finds the local copy. A row lacking either is passed over and does not count as wanted.
bool follows(const syncstore::PluginSyncRow& r) { return !r.ListingID.empty() && !r.PluginID.empty(); }

}  // namespace

void warnPluginSyncOnce(const std::string& key, const std::string& text) {
  // The text goes in as an argument to "{}", so braces in an error message or plug-in name are not
  // read as format fields.
  if (logging::HasOpenProblem(key)) return logging::L().Infof("{}", text);
  logging::L().WarnProblemf(key, "{}", text);
}

void resolvePluginSyncListing(const std::string& listing) {
  // Both calls run and their counts are added, so an open install problem is closed even when a
  // broken one was found first. Problems under kState and kUninstall are left to the steps that
  // own them.
  int n = logging::ResolveProblems(key(kBroken, listing)) + logging::ResolveProblems(key(kInstall, listing));
  if (n > 0) {
    logging::L().Infof("plugin sync: {} follows the primary again — {} earlier problem(s) resolved", listing, n);
  }
}

// Calls 1 to 5 for a version return true. Calls 6 to 14 return false while TicksSkipped climbs
// from 1 to 9, and call 15 brings it to 10, resets it and returns true as attempt 6. The next true
// is call 25. Each call counts as one tick, so ask only once per listing and pass.
bool PluginSetFollower::shouldRefetchBroken(const std::string& listing, const std::string& version) {
  std::lock_guard lock(mu_);
  auto& s = broken_[listing];
  // Assigning a fresh state zeroes both counters along with the version, so a new target gets its
  // five free attempts even in the middle of a back-off.
  if (s.Version != version) s = {.Version = version};
  if (s.Attempts < kFreeRefetches) {
    ++s.Attempts;
    return true;
  }
  if (++s.TicksSkipped == kSkippedTicks) {
    s.TicksSkipped = 0;
    ++s.Attempts;
    return true;
  }
  // True only on the first skipped tick of a round, so the error is logged once per ten ticks and
  // not on each refusal.
  if (s.TicksSkipped == 1) {
    logging::L().Errorf(
        "plugin sync: {}@{} is still broken after {} re-fetch attempts — automatic recovery is not progressing (a "
        "re-fetch can't fix a binary that can't load on this device); backing off to one attempt every {} ticks. Fix "
        "the cause (e.g. publish/install a compatible version on the primary) or re-install manually on the primary; "
        "restarting this till also resets the backoff",
        listing, version, s.Attempts, kSkippedTicks);
  }
  return false;
}

void PluginSetFollower::clearBrokenRefetch(const std::string& listing) {
  std::lock_guard lock(mu_);
  broken_.erase(listing);
}

// Works in two loops: the first reads local state and switches off at once, the second switches on
// what the first one collected. Plug-ins that already match only get their state problem closed.
std::pair<bool, bool> PluginSetFollower::followMarketplaceState(const Context& ctx,
                                                                std::span<const syncstore::PluginSyncRow> rows) {
  bool converged = true, changed = false;
  pluginreg::PluginRepo repo;
  // Shared by both loops. A failed switch leaves changed alone, so the caller does not reload
  // plug-ins for a switch that did not happen.
  auto sw = [&](const syncstore::PluginSyncRow& r, bool on) {
    if (auto st = repo.SetPluginActive(ctx, *deps_.Db, r.PluginID, on); !st) {
      warnPluginSyncOnce(key(kState, r.ListingID),
                         on ? fmt::format("plugin sync: could not switch {} ({}) on to follow the main till: {}",
                                          r.PluginName, r.ListingID, st.error())
                            : fmt::format("plugin sync: the main till has {} ({}) off, but switching it off here "
                                          "failed, so it may still be on: {}",
                                          r.PluginName, r.ListingID, st.error()));
      converged = false;
      return;
    }
    logging::L().Infof("plugin sync: {} switched {} to follow the main till", r.PluginID, on ? "on" : "off");
    logging::ResolveProblems(key(kState, r.ListingID));
    changed = true;
  };
  std::vector<const syncstore::PluginSyncRow*> to_enable;
  for (const auto& r : rows) {
    // Enabled is tested for presence here, not for its value: a row that says "off" goes on, while
    // a row that carries no on/off state leaves the local plug-in as it is.
    if (!follows(r) || !r.Enabled) continue;
    auto local = syncstore::SyncPluginsRepo().InstalledPluginVersion(ctx, *deps_.Db, r.PluginID);
    if (!local) {
      warnPluginSyncOnce(key(kState, r.ListingID),
                         fmt::format("plugin sync: could not read the local state of {} ({}) to follow the main till: {}",
                                     r.PluginName, r.ListingID, local.error()));
      converged = false;
      continue;
    }
    if (!local->Found) continue;  // the install step brings it
    auto on = repo.PluginActive(ctx, *deps_.Db, r.PluginID);
    if (!on) {
      warnPluginSyncOnce(key(kState, r.ListingID),
                         fmt::format("plugin sync: could not read whether {} ({}) is on, to follow the main till: {}",
                                     r.PluginName, r.ListingID, on.error()));
      converged = false;
      continue;
    }
    if (*on == *r.Enabled) {
      logging::ResolveProblems(key(kState, r.ListingID));
    } else if (*on) {
      sw(r, false);
    } else {
      // Held back until the switch-offs have been tried, so that the refusal check below sees the
      // local set without the plug-ins just turned off. The pointers refer into rows, which
      // outlives this call.
      to_enable.push_back(&r);
    }
  }
  for (const auto* r : to_enable) {
    // A refusal is an open problem and not a final answer: nothing is switched, and the pass
    // reports itself unconverged.
    if (auto refused = pluginEnableRefusal(ctx, *deps_.Db, r->PluginID)) {
      warnPluginSyncOnce(key(kState, r->ListingID),
                         fmt::format("plugin sync: cannot switch {} ({}) on to follow the main till: {}", r->PluginName,
                                     r->ListingID, refused->Error()));
      converged = false;
      continue;
    }
    sw(*r, true);
  }
  return {converged, changed};
}

// Compares the local copy of each row with the main till's version and acts on the difference.
// Calling it again with the same rows is the retry: what already matches is skipped, and what
// failed is tried again.
bool PluginSetFollower::convergePluginSet(const Context& ctx, std::span<const syncstore::PluginSyncRow> rows) {
  bool converged = true, changed = false;
  std::set<std::string> wanted;
  for (const auto& r : rows) {
    if (follows(r)) wanted.insert(r.ListingID);
  }
  for (const auto& r : rows) {
    if (!follows(r)) continue;
    auto local = syncstore::SyncPluginsRepo().InstalledPluginVersion(ctx, *deps_.Db, r.PluginID);
    if (!local) {
      logging::L().Errorf("plugin sync: read local state for {}: {}", r.PluginID, local.error());
      converged = false;
      continue;
    }
    const bool broken = local->Found && local->State == "broken";
    // Versions are compared for equality, not for newer or older, so a till at 1.4.0 whose main
    // till has 1.3.0 asks for 1.3.0. A broken copy does not pass even at the right version.
    if (local->Found && local->Version == r.Version && !broken) {
      // The re-fetch count is forgotten only here, once a later pass finds the copy in order, and
      // on uninstall. An install that reports success but leaves the plug-in broken therefore
      // keeps using up attempts.
      clearBrokenRefetch(r.ListingID);
      resolvePluginSyncListing(r.ListingID);
      continue;
    }
    if (broken) {
      // The back-off counts against the version the main till wants, not the one found broken
      // here. A skipped tick still leaves the pass unconverged.
      if (!shouldRefetchBroken(r.ListingID, r.Version)) {
        converged = false;
        continue;
      }
      warnPluginSyncOnce(key(kBroken, r.ListingID),
                         fmt::format("plugin sync: {} ({}@{}) is broken locally (registered but not loadable) — "
                                     "re-fetching from the marketplace",
                                     r.PluginName, r.ListingID, r.Version));
    }
    MarketInstallOutcome got = marketInstall(ctx, deps_, plugins_, r.ListingID, r.Version, {});
    if (got.ok) {
      logging::L().Infof("plugin sync: installed {} ({}@{}) to follow the primary", r.PluginName, r.ListingID, r.Version);
      resolvePluginSyncListing(r.ListingID);
      changed = true;
    } else if (got.runs_in_cloud) {
      logging::L().Infof("plugin sync: {} ({}) runs in the cloud, not on a till — nothing to follow", r.PluginName,
                         r.ListingID);
    } else {
      warnPluginSyncOnce(key(kInstall, r.ListingID),
                         fmt::format("plugin sync: install {} ({}@{}) from the marketplace failed (will retry): {}",
                                     r.PluginName, r.ListingID, r.Version,
                                     got.message.empty() ? got.message_key : got.message));
      converged = false;
    }
  }

  // Kept apart from converged until the install records have been read. If that read fails,
  // converged is false anyway.
  auto [state_converged, state_changed] = followMarketplaceState(ctx, rows);
  if (state_changed) {
    // A failed reload is only warned about: the new states are already in the database, and the
    // pass can still count as converged.
    if (auto st = deps_.ReloadPlugins(ctx, plugins_); !st) {
      logging::L().Warnf("plugin sync: reload after following the main till's enabled state: {}", st.error());
    }
    changed = true;
  }

  std::set<std::string> attempted;
  auto records = plugins::market::InstallStatusStore(deps_.Db.get()).List(ctx);
  if (!records) {
    logging::L().Errorf("plugin sync: list local install records: {}", records.error());
    converged = false;
  } else {
    converged = converged && state_converged;
    for (const auto& [listing, rec] : *records) {
      // Only active records with a plug-in id are candidates, so an install that never became
      // active is not uninstalled.
      if (wanted.contains(listing) || rec.State != "active" || rec.PluginID.empty()) continue;
      // Noted before the removal is tried. If it fails, the sweep below finds the listing here and
      // keeps its problem open.
      attempted.insert(listing);
      if (auto gone = removeMarketPlugin(ctx, deps_, plugins_, rec.PluginID); !gone) {
        warnPluginSyncOnce(key(kUninstall, listing),
                           fmt::format("plugin sync: uninstall {} (removed on the primary) failed (will retry): {}",
                                       rec.PluginID, gone.error()));
        converged = false;
        continue;
      }
      clearBrokenRefetch(listing);
      logging::L().Infof("plugin sync: uninstalled {} to follow the primary", rec.PluginID);
      if (logging::ResolveProblems(key(kUninstall, listing)) > 0) {
        logging::L().Infof("plugin sync: uninstall of {} succeeded — earlier problem resolved", rec.PluginID);
      }
      changed = true;
    }
  }

  // If the records could not be read, attempted is empty for lack of knowledge, not because
  // nothing was left to uninstall. The sweep then keeps uninstall problems open unless the listing
  // is wanted again.
  const bool listed = records.has_value();
  int stale = logging::ResolveProblemsWhere([&](std::string_view k) {
    // Install, broken and state problems go stale once the listing is not wanted. For uninstall
    // problems it is the reverse: they go stale when the listing is wanted again or there was
    // nothing left to remove.
    for (auto prefix : {kBroken, kInstall, kState}) {
      if (k.starts_with(prefix)) return !wanted.contains(std::string(k.substr(prefix.size())));
    }
    // Keys with other prefixes belong to other parts of the program and must stay open.
    if (!k.starts_with(kUninstall)) return false;
    std::string listing(k.substr(kUninstall.size()));
    return wanted.contains(listing) || (listed && !attempted.contains(listing));
  });
  if (stale > 0) {
    logging::L().Infof("plugin sync: {} problem(s) for listings the primary dropped or re-added resolved", stale);
  }
  // Runs at most once per pass, after the installs, switches and uninstalls, and also when some
  // rows failed but others changed something.
  if (changed) pluginUpdateCheckTick(ctx, deps_, plugins_);
  return converged;
}

}  // namespace cv::pages::pluginmgmt
