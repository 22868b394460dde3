/*
 * Fetches the marketplace's feed of withdrawn releases and takes matching installed plug-ins out
 * of service. A sync decodes the whole feed, records it, then applies it entry by entry, and
 * finally runs the reload callback if something was disabled. A failure to fetch, decode or record
 * ends the sync before a plug-in is touched; a failure on one entry is logged and the rest go on.
 * An entry's pluginId is a listing id, which the install status translates into the id of the
 * installed plug-in, while its manifestId is used directly.
 */
#include "internal/plugins/market/revocation.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/plugins/market/market.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pluginreg/releases_repo.h"

namespace cv::plugins::market {

using json = nlohmann::json;

namespace {

// A missing or null field reads as empty, but another type throws. DecodeRevocationFeed catches
// that, so one wrong value rejects the whole feed.
std::string text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(fmt::format("{}: not a string", key));
  return it->get<std::string>();
}

// The plug-in id the install of that listing recorded, if any.
Result<std::string> boundPluginID(const Context& ctx, db::DB& db, std::string_view listing) {
  auto st = pluginreg::InstallStatusRepo{}.Get(ctx, db, listing);
  // A failed query is passed on as an error, so it cannot be mistaken for a listing that was not
  // installed.
  if (!st) return Fail(Wrap(st.error(), "failed to query install status"));
  return st->found ? st->row.PluginID : std::string();
}

}  // namespace

Result<RevocationFeed> DecodeRevocationFeed(std::string_view body) {
  try {
    json j = json::parse(body);
    if (!j.is_object()) return Fail(Error("not an object"));
    RevocationFeed feed;
    feed.LatestVersion = text(j, "latestVersion");
    auto list = j.find("revocations");
    // A feed without a list is valid and decodes to no entries; a list of the wrong type is an
    // error.
    if (list == j.end() || list->is_null()) return feed;
    if (!list->is_array()) return Fail(Error("revocations: not a list"));
    for (const json& e : *list) {
      if (!e.is_object()) return Fail(Error("revocation entry: not an object"));
      feed.Revocations.push_back({.PluginID = text(e, "pluginId"),
                                  .ManifestID = text(e, "manifestId"),
                                  .Version = text(e, "version"),
                                  .Action = text(e, "action"),
                                  .Reason = text(e, "reason")});
    }
    return feed;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

// Returns how many plug-ins were active and are now disabled. Entries that matched nothing, or
// matched an inactive plug-in, are not counted.
Result<int> RevocationChecker::SyncRevocations(const Context& ctx) const {
  std::string url = url_ + "/v1/revocations";
  // A forged feed could take every plug-in out of service.
  if (!secureOrLocal(url)) return Fail(Wrap(ErrInsecureEndpoint, "failed to create request"));
  // The answer is limited to 8 × 1,048,576 = 8,388,608 bytes.
  netaccess::Request req{.method = "GET", .url = url, .max_response_body = 8u << 20};
  auto res = client_.Do(ctx, req);
  if (!res) return Fail(Wrap(res.error(), "failed to fetch revocations"));
  if (res->status != 200) return Fail(Errorf("marketplace returned status {}", res->status));
  auto feed = DecodeRevocationFeed(res->body);
  if (!feed) return Fail(Wrap(feed.error(), "failed to parse revocation feed"));
  logging::L().Infof("[RevocationChecker] Fetched {} revocation entries", feed->Revocations.size());
  // Recording comes first and covers releases that are not installed here, which the loop below
  // passes over.
  if (auto st = recordRevocations(ctx, feed->Revocations); !st) return Fail(st.error());
  int disabled = 0;
  for (const RevocationEntry& e : feed->Revocations) {
    auto did = processRevocation(ctx, e);
    if (!did) {
      logging::L().Warnf("[RevocationChecker] Failed to process revocation for {}: {}", e.PluginID, did.error());
    } else if (*did) {
      ++disabled;
    }
  }
  // One reload serves the whole batch. If it fails, the count is still returned, because the
  // plug-ins are already marked revoked in the database.
  if (disabled > 0 && on_revoked_) {
    if (auto st = on_revoked_(ctx); !st) {
      logging::L().Warnf("[RevocationChecker] Reload after revocation failed: {}", st.error());
    }
  }
  return disabled;
}

// The manifest id wins; otherwise the listing's recorded plug-in id is used. An empty result means
// the release cannot be named here, and recordRevocations skips it.
Result<std::string> RevocationChecker::recordID(const Context& ctx, const RevocationEntry& e) const {
  if (!e.ManifestID.empty()) return e.ManifestID;
  if (e.PluginID.empty()) return std::string();
  return boundPluginID(ctx, db_, e.PluginID);
}

Status RevocationChecker::recordRevocations(const Context& ctx, const std::vector<RevocationEntry>& entries) const {
  std::vector<pluginreg::RevokedRelease> rows;
  for (const RevocationEntry& e : entries) {
    auto id = recordID(ctx, e);
    // Giving up here leaves the stored list whole; going on would replace it with one that lacks
    // this entry.
    if (!id) return Fail(id.error());
    if (id->empty()) continue;
    rows.push_back({.ManifestID = *id, .Version = e.Version, .ListingID = e.PluginID, .Reason = e.Reason,
                    .Action = e.Action});
  }
  // An empty answer is more likely a fault on the far side than the end of
  // every withdrawal: the stored list stays.
  if (rows.empty()) {
    logging::L().Infof("[RevocationChecker] feed names no release; keeping the recorded revocations");
    return Ok();
  }
  // The rows replace the stored list, so a release absent from them is lifted: with A and B stored
  // and a feed naming A, the count is 1.
  auto lifted = pluginreg::PluginReleasesRepo{}.ReplaceRevokedReleases(ctx, db_, rows, clock::Now());
  if (!lifted) return Fail(Wrap(lifted.error(), "failed to record revocations"));
  if (*lifted > 0) {
    logging::L().Infof("[RevocationChecker] lifted {} revoked release(s) no longer in the feed", *lifted);
  }
  return Ok();
}

// Tries the manifest id first, then the plug-in bound to the listing, and returns the first one
// installed in the entry's version. A target with an empty id means no match and is not an error.
Result<RevocationChecker::Target> RevocationChecker::resolveTarget(const Context& ctx,
                                                                    const RevocationEntry& e) const {
  std::vector<Target> cands;
  if (!e.ManifestID.empty()) cands.push_back({e.ManifestID, "manifest_id"});
  if (!e.PluginID.empty()) {
    auto bound = boundPluginID(ctx, db_, e.PluginID);
    if (!bound) return Fail(bound.error());
    // When both routes lead to the same id, it is looked up once and reported as matched by
    // manifest id.
    if (!bound->empty() && *bound != e.ManifestID) cands.push_back({*bound, "listing_id"});
  }
  for (const Target& c : cands) {
    auto p = pluginreg::PluginRepo{}.GetPlugin(ctx, db_, c.id, e.Version);
    if (!p) return Fail(Wrap(p.error(), "failed to query plugin"));
    if (p->found) return c;
  }
  return Target{};
}

Result<bool> RevocationChecker::processRevocation(const Context& ctx, const RevocationEntry& e) const {
  auto target = resolveTarget(ctx, e);
  if (!target) return Fail(target.error());
  if (target->id.empty()) {
    logging::L().Debugf("[RevocationChecker] No installed plugin for revocation {} (manifest {})", e.PluginID,
                        Quote(e.ManifestID));
    return false;
  }
  const pluginreg::PluginRepo repo;
  auto row = repo.GetPlugin(ctx, db_, target->id, e.Version);
  if (!row) return Fail(Wrap(row.error(), "failed to query plugin"));
  if (!row->found) return false;
  const pluginreg::PluginInfoRow& p = row->row;
  // Already handled by an earlier sync: returning here avoids another audit record each time the
  // feed repeats the entry.
  if (!p.IsActive && p.InstallState == "revoked") return false;
  // The plug-in is stopped before its state changes. A failed stop is logged and does not prevent
  // the release from being marked revoked.
  if (p.IsActive && stop_) {
    if (auto st = stop_(ctx, p.ID); !st) {
      logging::L().Warnf("[RevocationChecker] Failed to stop plugin {}: {}", p.ID, st.error());
    }
  }
  // p still holds the row as read before this update, so the error text, was_active and the final
  // return below all refer to the earlier state.
  if (auto st = repo.SetPluginState(ctx, db_, p.ID, p.Version, "revoked", false); !st) {
    return Fail(Wrap(st.error(), p.IsActive ? "failed to disable plugin" : "failed to mark plugin revoked"));
  }
  std::string reason = pluginreg::CapRevocationReason(e.Reason);
  json details = {{"reason", reason},
                  {"version", p.Version},
                  {"listing_id", e.PluginID},
                  {"matched_by", target->by},
                  {"requested_action", e.Action},
                  {"actor", "system:revocation"},
                  {"was_active", p.IsActive}};
  // The state change already stands, so a failed audit write is logged and does not turn the
  // result into an error.
  if (auto st = repo.InsertAuditRaw(ctx, db_, "disable_revoked", "plugin", p.ID, details, clock::Now()); !st) {
    logging::L().Warnf("[RevocationChecker] audit of revoked plugin {} failed: {}", p.ID, st.error());
  }
  // An inactive plug-in is now marked revoked and audited, but nothing running was disabled, so it
  // does not count towards the reload.
  if (!p.IsActive) return false;
  logging::L().Infof("[RevocationChecker] Disabled revoked plugin: {} v{} (reason: {})", p.ID, p.Version, reason);
  return true;
}

}  // namespace cv::plugins::market
