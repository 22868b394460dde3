#pragma once
// The main till's bookkeeping of the cloud catalogue pull: which local record
// each cloud row became (cloud_links, with the link states the outbox
// compares against), which local records a cloud deletion could only retire
// (cloud_retired), and which cloud rows the till refused (cloud_apply_failures).
// A missing row is never an error. CloudLinkRepo holds nothing; every
// operation is one statement on the querier it is given, so the sync keeps
// links, catalogue rows and outbox marks in one transaction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::cloud {

struct CloudLink {
  std::string Entity, CloudID, LocalID;
  int64_t Version = 0, Gen = 0;
  bool operator==(const CloudLink&) const = default;
};

struct CloudLinkState {
  CloudLink Link;
  std::string Base;  // NULL reads as empty
  int64_t EchoVersion = 0;
};

struct CloudRetired {
  std::string LocalID, CloudID;
  bool operator==(const CloudRetired&) const = default;
};

struct CloudApplyFailure {
  std::string Entity, CloudID;
  int64_t Version = 0;
  std::string Reason, At;
};

template <class T>
struct Found {
  T value{};
  bool found = false;
};

class CloudLinkRepo {
 public:
  Result<Found<std::string>> LocalID(const Context& ctx, db::Querier& q, std::string_view entity,
                                     std::string_view cloud_id) const;
  // Never touches base or echo_version.
  Status Upsert(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view cloud_id,
                std::string_view local_id, int64_t version, int64_t gen) const;
  // Whether another cloud id of the entity is linked to local_id.
  Result<bool> HeldByOther(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view local_id,
                           std::string_view cloud_id) const;
  Status Touch(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view cloud_id,
               int64_t gen) const;
  Status Delete(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view cloud_id) const;
  // Links older than gen, by entity then cloud id; the same ones again until
  // they are touched or deleted.
  Result<std::vector<CloudLink>> Stale(const Context& ctx, db::Querier& q, int64_t gen, int limit) const;

  Status RecordRetired(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view local_id,
                       std::string_view cloud_id) const;
  // Oldest first.
  Result<std::vector<CloudRetired>> Retired(const Context& ctx, db::Querier& q, std::string_view entity) const;
  Status DropRetired(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view local_id) const;

  // One row per cloud row: its latest refusal.
  Status RecordFailure(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view cloud_id,
                       int64_t version, std::string_view reason) const;
  Status ClearFailure(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view cloud_id) const;
  // Newest first.
  Result<std::vector<CloudApplyFailure>> ListFailures(const Context& ctx, db::Querier& q, int limit) const;

  // A seeded tax code ("tax_std", "tax_red", "tax_zero") of exactly that name
  // that no link of the entity names yet.
  Result<Found<std::string>> AdoptableSeedTaxCode(const Context& ctx, db::Querier& q, std::string_view entity,
                                                  std::string_view name) const;

  // Link states.
  Result<Found<CloudLinkState>> State(const Context& ctx, db::Querier& q, std::string_view entity,
                                      std::string_view cloud_id) const;
  // Any one link of the local id.
  Result<Found<CloudLinkState>> StateByLocal(const Context& ctx, db::Querier& q, std::string_view entity,
                                             std::string_view local_id) const;
  // An empty base stores NULL.
  Status SetBase(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view cloud_id,
                 std::string_view base) const;
  Status SetEcho(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view cloud_id,
                 int64_t version) const;
  // Links of the entity with a version above 0 and no base, after the cloud id.
  Result<std::vector<CloudLink>> LinksWithoutBase(const Context& ctx, db::Querier& q, std::string_view entity,
                                                  std::string_view after_cloud_id, int limit) const;
  Status ClearEchoes(const Context& ctx, db::Querier& q) const;
  // The links whose local id is "item:<item id>:<barcode>", by cloud id.
  Result<std::vector<CloudLink>> ItemBarcodeLinks(const Context& ctx, db::Querier& q, std::string_view entity,
                                                  std::string_view item_id) const;
};

}  // namespace cv::cloud
