// The fiscal payment device's figures of a report window, beside the till's
// own count of what it tendered through the device: the close prints both so
// that the device's Z and the till's Z can be matched by hand.
#include <algorithm>

#include <fmt/format.h>

#include "internal/reports/reports_internal.h"
#include "internal/reports/reports_repo.h"
#include "internal/reports/windows.h"

namespace cv::reports {

Result<reports::FiscalDeviceWindow> ReportsRepo::FiscalDeviceWindow(const Context& ctx, db::Querier& q,
                                                                    std::string_view method_id, Time from,
                                                                    Time to, const WindowBooks& books) const {
  reports::FiscalDeviceWindow out;
  // After a join the rows bound the window, and the earliest of them starts it.
  if (books.Since) {
    auto start = earliestWrittenSince(ctx, q, *books.Since, to);
    if (!start) return Fail(Wrap(start.error(), "fiscal device window"));
    from = *start;
  }
  // A device swapped inside the window merges with its successor; the
  // newest receipt names the device. After a join, the receipts of the
  // sales written since: a clock stepped back stamps them before the join.
  Where stored = instantWhere("created_at", from, to);
  if (books.Since) {
    stored.condition += " AND sale_id IN (SELECT entry_id FROM sync_push_outbox WHERE kind = 'sale' AND seq > ?)";
    stored.args.emplace_back(books.Since->Outbox);
  }
  auto rows = q.Query(ctx,
                      "SELECT serial, maker, receipt_kind, z_no FROM fiscal_device_receipts WHERE " +
                          stored.condition + " ORDER BY datetime(created_at), rowid",
                      stored.args);
  if (!rows) return Fail(Wrap(rows.error(), "select fiscal_device_receipts window"));
  while (rows->Next()) {
    std::string kind;
    int64_t z = 0;
    if (auto st = rows->Scan(out.Serial, out.Maker, kind, z); !st) {
      return Fail(Wrap(st.error(), "scan fiscal_device_receipts window"));
    }
    if (std::find(out.ZNos.begin(), out.ZNos.end(), z) == out.ZNos.end()) out.ZNos.push_back(z);
    if (kind == "mali_fis") {
      ++out.MaliFis;
    } else if (kind == "iade_fisi") {
      ++out.IadeFisi;
    } else if (kind == "bilgi_fisi") {
      ++out.BilgiFisi;
    } else {
      ++out.Other;
    }
    ++out.Total;
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "scan fiscal_device_receipts window"));
  std::sort(out.ZNos.begin(), out.ZNos.end());

  const Where sold = books == WindowBooks::kAll ? saleInstantWhere(from, to, "s")
                                                : inBooks(instantSales(from, to, "s", books.Since), books, "s").counted;
  auto count = q.QueryRow(ctx,
                          "SELECT COUNT(*) FROM payments p JOIN sales s ON s.id = p.sale_id "
                          "WHERE p.method_id = ? AND s.status = 'completed' AND " +
                              sold.condition,
                          concatArgs({db::Value(method_id)}, sold.args))
                   .Get<int64_t>();
  if (!count) return Fail(Wrap(count.error(), "count till okc tenders"));
  out.TillOKCTenders = *count;
  return out;
}

}  // namespace cv::reports
