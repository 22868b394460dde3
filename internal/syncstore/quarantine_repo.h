#pragma once
// The journal quarantine: a sale another till pushed that can never replay
// on this till is kept here, as it arrived, instead of being lost or holding
// back that till's journal for ever. One row per sale id, written once and
// never changed; nothing retries it. Safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::syncstore {

struct JournalQuarantineEntry {
  std::string ID;
  std::string TillID;
  std::string SaleID;
  std::string ReceiptNo;
  std::string Reason;
  std::string PayloadJSON;
  std::string QuarantinedAt;  // RFC 3339, UTC
  // The receipts of the refunds in these books the entry paid out again
  // (", " between them); "" for any other reason.
  std::string MeetsReceipts;
  bool operator==(const JournalQuarantineEntry&) const = default;
};

class QuarantineRepo {
 public:
  // An empty ID gets a fresh UUID. A sale already quarantined keeps its first
  // row, and that is success.
  Status InsertJournalQuarantine(const Context& ctx, db::Querier& q, JournalQuarantineEntry e) const;
  Result<int64_t> CountJournalQuarantine(const Context& ctx, db::Querier& q) const;
  // Newest first; a limit of 0 or less means 50.
  Result<std::vector<JournalQuarantineEntry>> ListJournalQuarantine(const Context& ctx, db::Querier& q,
                                                                    int limit) const;
};

}  // namespace cv::syncstore
