/*
 * Records what was allocated to workers and sets it against what came in, by source type and local
 * date. The insert fixes local_date, on which the list and the summary filter, both with an
 * optional cashier. The summary takes the received side from tips on payments or from the pool
 * repository, on the same querier as the allocated side.
 */
#include "internal/workerpay/worker_allocations_repo.h"

#include "internal/base/text.h"
#include "internal/db/value.h"
#include "internal/workerpay/pool_collections_repo.h"

namespace cv::workerpay {

namespace {

// " AND <column> = ?" and its argument when a cashier is named.
void addCashier(std::string& sql, std::vector<db::Value>& args, std::string_view column, std::string_view cashier_id) {
  // The placeholders are positional, so the clause and its argument are appended together and the
  // order of args follows the SQL. The column name goes into the text unescaped and must be a
  // fixed name from the code; the cashier id is bound.
  if (cashier_id.empty()) return;
  sql += " AND ";
  sql += column;
  sql += " = ?";
  args.emplace_back(std::string(cashier_id));
}

}  // namespace

// The match is exact and case-sensitive, and an empty string is no source type.
bool IsSourceType(std::string_view s) { return s == kSourceTip || s == kSourceServiceCharge || s == kSourcePool; }

// A stamp that SQLite cannot read gets '' as its local date, so the row is stored but no date
// range finds it.
Status WorkerAllocationsRepo::InsertWorkerAllocation(const Context& ctx, db::Querier& q,
                                                     const WorkerAllocation& a) const {
  // The local date is the database's reading of the stamp in the server's
  // zone, taken once: a query cannot index a 'localtime' expression.
  auto r = q.Exec(ctx,
                  "INSERT INTO worker_allocations (id, source_type, source_id, cashier_id, amount_minor, allocated_at, "
                  "note, local_date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, COALESCE(date(?6, 'localtime'), ''))",
                  a.ID, a.SourceType, a.SourceID, a.CashierID, a.AmountMinor, a.AllocatedAt, a.Note);
  if (!r) return Fail(Wrap(r.error(), "insert worker allocation"));
  return Ok();
}

Result<std::vector<WorkerAllocation>> WorkerAllocationsRepo::ListWorkerAllocations(
    const Context& ctx, db::Querier& q, std::string_view from, std::string_view to, std::string_view cashier_id,
    std::string_view source_type) const {
  // Tested apart from the check below so that a missing type gets its own message.
  if (source_type.empty()) return Fail(Error("list worker allocations: source_type is required"));
  if (!IsSourceType(source_type)) {
    return Fail(Error("list worker allocations: unsupported source_type " + Quote(source_type)));
  }
  std::string sql =
      "SELECT id, source_type, source_id, cashier_id, amount_minor, allocated_at, note FROM worker_allocations "
      "WHERE source_type = ? AND local_date BETWEEN date(?) AND date(?)";
  std::vector<db::Value> args{std::string(source_type), std::string(from), std::string(to)};
  // Must come before the ORDER BY is added, since it extends the WHERE clause.
  addCashier(sql, args, "cashier_id", cashier_id);
  sql += " ORDER BY allocated_at DESC";
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return Fail(Wrap(rows.error(), "list worker allocations"));
  std::vector<WorkerAllocation> out;
  while (rows->Next()) {
    WorkerAllocation a;
    if (auto st = rows->Scan(a.ID, a.SourceType, a.SourceID, a.CashierID, a.AmountMinor, a.AllocatedAt, a.Note);
        !st) {
      return Fail(Wrap(st.error(), "list worker allocations: scan"));
    }
    out.push_back(std::move(a));
  }
  // Tells a finished result from one that broke off, as Next returns false for both.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list worker allocations"));
  return out;
}

Result<WorkerAllocationSummary> WorkerAllocationsRepo::WorkerAllocationsSummary(const Context& ctx, db::Querier& q,
                                                                                std::string_view from,
                                                                                std::string_view to,
                                                                                std::string_view cashier_id,
                                                                                std::string_view source_type) const {
  WorkerAllocationSummary s{.SourceType = std::string(source_type)};
  // Attaches the summary as it stands at the moment of failure: once the first query has
  // succeeded, the error carries the allocated sum as well as the source type.
  auto failed = [&](Error e) { return Fail(e.WithDetail(s)); };
  if (source_type.empty()) return failed(Error("worker allocations summary: source_type is required"));

  std::string sql =
      "SELECT COALESCE(SUM(amount_minor), 0) FROM worker_allocations "
      "WHERE source_type = ? AND local_date BETWEEN date(?) AND date(?)";
  // The order follows the placeholders: source type, from, to, then the cashier if one is named.
  std::vector<db::Value> args{std::string(source_type), std::string(from), std::string(to)};
  addCashier(sql, args, "cashier_id", cashier_id);
  auto allocated = q.QueryRow(ctx, sql, args).Get<int64_t>();
  if (!allocated) return failed(Wrap(allocated.error(), "worker allocations summary: allocated"));
  s.AllocatedMinor = *allocated;

  // A payment with no recipient recorded counts as the employee's. Tips of 500 for the employee,
  // 300 for the business and 200 with no recipient give 700 received, provided their sales are
  // completed.
  if (source_type == kSourceTip) {
    // Tips by the day they were taken, on every sale this database holds
    // whichever till rang it up; a tip kept by the business is not the staff's.
    std::string tips =
        "SELECT COALESCE(SUM(p.tip_amount), 0) FROM payments p JOIN sales s ON s.id = p.sale_id "
        "WHERE p.local_date BETWEEN date(?) AND date(?) AND s.status = 'completed' "
        "AND COALESCE(p.tip_recipient, 'employee') = 'employee'";
    // A separate list, because this query has no source type placeholder. The cashier is matched
    // on the sale here, not on the allocation.
    std::vector<db::Value> tip_args{std::string(from), std::string(to)};
    addCashier(tips, tip_args, "s.cashier_id", cashier_id);
    auto received = q.QueryRow(ctx, tips, tip_args).Get<int64_t>();
    if (!received) return failed(Wrap(received.error(), "worker allocations summary: received (tip)"));
    s.ReceivedMinor = *received;
  } else if (source_type == kSourcePool) {
    // A pool is collected for the whole shop: the cashier never narrows it.
    auto received = YuzdeUsuluPoolRepo().YuzdeUsuluPoolCollectionsTotal(ctx, q, from, to);
    if (!received) return failed(Wrap(received.error(), "worker allocations summary: received (yuzde_usulu_pool)"));
    // With a cashier named, AllocatedMinor covers that cashier alone while this figure covers the
    // whole shop, so the two are not directly comparable.
    s.ReceivedMinor = *received;
  } else if (source_type != kSourceServiceCharge) {
    // An unknown type is refused only here, after the allocated query has run. A service charge
    // passes through with ReceivedMinor left at its initial value, as no received sum is read for
    // it.
    return failed(Error("worker allocations summary: unsupported source_type " + Quote(source_type)));
  }
  return s;
}

}  // namespace cv::workerpay
