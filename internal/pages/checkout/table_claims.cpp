#include "internal/pages/checkout/table_claims.h"

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"

namespace cv::pages::checkout {

namespace {

// A till counts as live when it was heard from within this time.
constexpr std::chrono::seconds kClaimLiveness{120};

}  // namespace

Result<bool> claimTableWriteThrough(const Context& ctx, const Deps& deps, std::string_view table_id, bool periodic) {
  (void)periodic;  // only the main till's link tells re-affirmations apart
  tables::TablesRepo repo;
  auto claimed = repo.ClaimTableForTill(ctx, *deps.Db, table_id, "", clock::Now() - kClaimLiveness);
  if (claimed) return claimed;
  logging::L().Debugf("table claim: local reconciling claim of {} failed ({}) — using the plain local claim", table_id,
                      claimed.error());
  return repo.ClaimTable(ctx, *deps.Db, table_id);
}

bool releaseTableClaimWriteThrough(const Context& ctx, const Deps& deps, std::string_view table_id) {
  if (table_id.empty()) return false;
  if (auto st = tables::TablesRepo().ReleaseTableClaim(ctx, *deps.Db, table_id); !st) {
    logging::L().Errorf("table claim: release {} failed: {}", table_id, st.error());
  }
  return false;
}

Result<std::vector<tables::TableWithState>> tablesWithStateForDisplay(const Context& ctx, const Deps& deps,
                                                                       Time online_since) {
  return tables::TablesRepo().ListTablesWithState(ctx, *deps.Db, online_since);
}

}  // namespace cv::pages::checkout
