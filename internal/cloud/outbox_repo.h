#pragma once
// The outbox of the main till's own edits of the cloud-mastered catalogue
// (items with their item barcodes, categories, tax codes). Triggers write the
// open marks in the edit's own transaction while the catalogue mode is
// "cloud" or "adopting", the till follows no main till and the suppress row
// is absent; the sync seals each mark with the change it sends and deletes it
// once the cloud answered. CloudOutboxRepo holds nothing; a missing row is
// never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cloud/link_repo.h"
#include "internal/db/querier.h"

namespace cv::db {
class DB;
}

namespace cv::cloud {

struct OutboxMark {
  int64_t ID = 0;
  std::string Entity, LocalID, CreatedAt, ChangeID, Body, SealedAt;  // NULL reads as empty
  int64_t Posts = 0;     // posts that carried the sealed change
  std::string LastCode;  // the cloud's last code for it; NULL reads as empty
};

struct OutboxItem {
  std::string Name, Description, SKU;
  int64_t PriceMinor = 0;
  std::string CategoryID, TaxCodeID;
  bool Active = false, IsWeighed = false, AgeRestricted = false;
  std::optional<int64_t> NetQuantityValue;
  std::optional<std::string> NetQuantityUnit;
  std::string Icon;
};

struct OutboxBarcode {
  std::string Key, Type;
  bool Primary = false;
};

struct OutboxCategory {
  std::string Name, ParentID;
  int64_t Sort = 0;
  bool Active = false;
  std::string Icon;
};

struct OutboxTaxCode {
  std::string Name;
  int64_t RateBP = 0;
  std::optional<int64_t> TakeawayBP;
  bool Active = false;
};

struct OutboxCounts {
  int64_t open = 0, sealed = 0;
};

struct OutboxItemRow {
  OutboxItem item;
  std::vector<OutboxBarcode> barcodes;  // primary first, then by barcode
};

class CloudOutboxRepo {
 public:
  // The suppress switch lives only inside one write transaction: the first
  // statement of a transaction applying the cloud's rows, and the last before
  // its commit. Both refuse the pool.
  Status Suppress(const Context& ctx, db::Querier& tx) const;
  Status Unsuppress(const Context& ctx, db::Querier& tx) const;
  // Removes a row a transaction left behind; whether there was one.
  Result<bool> ClearStaleSuppress(const Context& ctx, db::Querier& q) const;

  // By seal order.
  Result<std::vector<OutboxMark>> SealedMarks(const Context& ctx, db::Querier& q, int limit) const;
  Result<std::vector<OutboxMark>> OpenMarks(const Context& ctx, db::Querier& q, int64_t after_id, int limit) const;
  Result<Found<OutboxMark>> OpenMarkFor(const Context& ctx, db::Querier& q, std::string_view entity,
                                        std::string_view local_id) const;
  // True when this call sealed the mark (it was still open).
  Result<bool> Seal(const Context& ctx, db::Querier& q, int64_t id, std::string_view change_id, std::string_view body,
                    std::string_view sealed_at) const;
  Status DeleteMark(const Context& ctx, db::Querier& q, int64_t id) const;
  // One more post of a sealed mark.
  Status CountPost(const Context& ctx, db::Querier& q, int64_t id) const;
  Status SetLastCode(const Context& ctx, db::Querier& q, int64_t id, std::string_view code) const;
  // Sealed marks posted at least posts times, or sealed before the instant
  // (RFC 3339), by seal order.
  Result<std::vector<OutboxMark>> StuckMarks(const Context& ctx, db::Querier& q, int64_t posts,
                                             std::string_view sealed_before, int limit) const;
  // Drops every mark, open or sealed; how many there were.
  Result<int64_t> ClearMarks(const Context& ctx, db::Querier& q) const;
  // Marks regardless of catalogue mode, role and suppress row.
  Status EnsureOpenMark(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view local_id,
                        std::string_view created_at) const;
  Result<bool> HasMark(const Context& ctx, db::Querier& q, std::string_view entity, std::string_view local_id) const;
  Result<bool> HasSealedMark(const Context& ctx, db::Querier& q, std::string_view entity,
                             std::string_view local_id) const;
  Result<OutboxCounts> Counts(const Context& ctx, db::Querier& q) const;
  // Seeds the fields that became uploadable after rows were linked (the
  // icons): marks the rows whose value the cloud lacks, then gives every base
  // without the key the cloud's value. The count comes back with an error too.
  struct Seeded {
    int64_t marks = 0;
    std::optional<Error> err;
  };
  Seeded MarkUnsentPromotedFields(const Context& ctx, db::Querier& q, std::string_view created_at) const;

  // The current uploadable values: exactly the columns the triggers watch.
  Result<Found<OutboxItemRow>> OutboxItemValues(const Context& ctx, db::Querier& q, std::string_view item_id) const;
  Result<Found<OutboxCategory>> OutboxCategoryValues(const Context& ctx, db::Querier& q, std::string_view id) const;
  Result<Found<OutboxTaxCode>> OutboxTaxCodeValues(const Context& ctx, db::Querier& q, std::string_view id) const;
};

// Turns this additional till into a stand-alone main till: its "sync."
// settings go and the promoted fields are seeded in the same transaction; a
// failing seed rolls the whole promotion back.
Status PromoteReplica(const Context& ctx, db::DB& db);

}  // namespace cv::cloud
