#pragma once
// The marketplace's feed of withdrawn releases: each pull replaces the stored
// revocations and takes every installed plug-in whose installed version the
// feed names out of service (stopped, inactive, state "revoked", audited).
// Nothing is uninstalled. Only a feed that came back whole and not empty
// changes anything; it is fetched only over HTTPS or from this machine.
//
// An entry finds its plug-in by its manifest id, or by its listing id through
// the install-status record of that listing; a listing id is never taken for
// a plug-in id. The checker holds no state of its own; one pull at a time.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/netaccess/http.h"

namespace cv::plugins::market {

struct RevocationEntry {
  std::string PluginID, ManifestID, Version, Action, Reason;
};
struct RevocationFeed {
  std::vector<RevocationEntry> Revocations;
  std::string LatestVersion;
};
Result<RevocationFeed> DecodeRevocationFeed(std::string_view body);

class RevocationChecker {
 public:
  // stop_plugin ends a native plug-in's process; on_revoked reloads the
  // plug-ins once a pull disabled an active one. Either may be empty.
  RevocationChecker(db::DB& db, std::string marketplace_url, netaccess::Client client,
                    std::function<Status(const Context&, std::string_view id)> stop_plugin = {},
                    std::function<Status(const Context&)> on_revoked = {})
      : db_(db),
        url_(std::move(marketplace_url)),
        client_(std::move(client)),
        stop_(std::move(stop_plugin)),
        on_revoked_(std::move(on_revoked)) {}

  // The number of active plug-ins disabled.
  Result<int> SyncRevocations(const Context& ctx) const;

 private:
  struct Target {
    std::string id, by;  // by: "manifest_id" or "listing_id"
  };
  Status recordRevocations(const Context& ctx, const std::vector<RevocationEntry>& entries) const;
  Result<std::string> recordID(const Context& ctx, const RevocationEntry& e) const;
  Result<Target> resolveTarget(const Context& ctx, const RevocationEntry& e) const;
  Result<bool> processRevocation(const Context& ctx, const RevocationEntry& e) const;

  db::DB& db_;
  std::string url_;
  netaccess::Client client_;
  std::function<Status(const Context&, std::string_view)> stop_;
  std::function<Status(const Context&)> on_revoked_;
};

}  // namespace cv::plugins::market
