#pragma once
// Plug-in releases rather than what an installed plug-in declares: the
// marketplace catalogue cache (plugin_catalog), the revoked releases as the
// marketplace's feed last listed them (plugin_revoked_releases), the notices
// of plug-ins disabled as revoked, which version each plug-in had at a past
// instant, and whether an active plug-in may drive a printer.
//
// A revocation is lifted only by a feed that was received and no longer lists
// it: an empty feed is refused (a fetch that failed or came back empty must
// never re-enable a withdrawn release); LiftAllRevokedReleases is the one
// explicit way to clear the list.
//
// PluginReleasesRepo holds nothing; failures come back as "plugin.<op>: ...",
// never logged.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::pluginreg {

struct CatalogEntry {
  std::string ID, Version, Name, Description, Author, Website, Runtime, Entrypoint, PackageURL, SHA256, Signature,
      MinPOSVersion;
  std::string PublishedAt;  // RFC 3339
};

struct RevokedRelease {
  std::string ManifestID;
  std::string Version;  // "" revokes every version
  std::string ListingID, Reason, Action;
  bool operator==(const RevokedRelease&) const = default;
};

struct RevokedReleaseLookup {
  RevokedRelease release;
  bool found = false;
};

struct RevocationNotice {
  std::string Version;
  std::string Reason;  // CapRevocationReason of the audit row's reason
  Time RevokedAt{};    // zero when no time is known
  bool operator==(const RevocationNotice&) const = default;
};

// White space and control characters squeezed to single spaces and trimmed;
// at most 200 code points (199 and "…" when longer).
std::string CapRevocationReason(std::string_view reason);

class PluginReleasesRepo {
 public:
  // Makes the release's row when missing; an existing row stays as it is.
  Status EnsureCatalogEntry(const Context& ctx, db::Querier& q, const CatalogEntry& e) const;
  // Makes or refreshes the release's row and clears its deprecated mark.
  Status UpsertCatalogEntry(const Context& ctx, db::Querier& q, const CatalogEntry& e) const;
  // A granted "devices:printer" of an active, installed plug-in.
  Result<bool> HasActivePrinterCapability(const Context& ctx, db::Querier& q) const;
  // The current version of each listed plug-in whose row was last written at
  // or before the instant; later-written or unknown ids are missing.
  Result<std::map<std::string, std::string>> GetPluginVersionsAt(const Context& ctx, db::Querier& q,
                                                                 std::span<const std::string> ids, Time at) const;
  // Each plug-in in state "revoked", by id, with the reason and time of the
  // newest "disable_revoked" audit row for its version.
  Result<std::map<std::string, RevocationNotice>> RevocationNotices(const Context& ctx, db::Querier& q) const;
  // The exact version's revocation, else the every-version one.
  Result<RevokedReleaseLookup> RevokedRelease(const Context& ctx, db::Querier& q, std::string_view manifest_id,
                                              std::string_view version) const;
  // Replaces the stored revocations by the feed in one transaction (a pair
  // already stored keeps the time it was first recorded); the number lifted.
  // An empty feed is refused and changes nothing.
  Result<int> ReplaceRevokedReleases(const Context& ctx, db::Querier& q, std::span<const struct RevokedRelease> feed,
                                     Time now) const;
  // Lifts every revocation; the number lifted.
  Result<int> LiftAllRevokedReleases(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::pluginreg
