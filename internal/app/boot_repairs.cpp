// The boot's repairs that only log: a failure never stops the till, and the
// next boot tries again.
#include "internal/app/app.h"
#include "internal/cloud/stock_upload_repo.h"
#include "internal/db/db.h"
#include "internal/heldsales/kept_basket_repo.h"
#include "internal/tasks/group.h"

namespace cv::app {

// Returns nothing, so the caller can't tell a failed rotation from a finished one; the log line is
// the only sign. The promise that levels will be re-sent is logged only once RotateStream has
// succeeded.
void rotateStockStreamAfterRestore(const Context& ctx, db::DB& db, bootLogger& log) {
  auto stream = cloud::StockUploadRepo(db).RotateStream(ctx);
  if (!stream) {
    log.Errorf("stock upload: new stream after a restore: {}", stream.error());
    return;
  }
  log.Infof("stock upload: backup restored; every stock level will be re-sent to the cloud");
}

void dropKeptBasketAfterRestore(const Context& ctx, db::DB& db, bootLogger& log) {
  if (auto st = heldsales::KeptBasketRepo().Drop(ctx, db); !st) {
    log.Errorf("start: drop the sale the restored data held open: {}", st.error());
  }
}

// Hands the repair over as a callable, so startCustomerPhoneE164Backfill can be given another one
// in its place.
PhoneE164Backfill DefaultPhoneE164Backfill() {
  return [](const Context& ctx, db::DB& db) { return customers::PhoneE164Backfill().Run(ctx, db, 200); };
}

void startCustomerPhoneE164Backfill(const Context& service_ctx, std::shared_ptr<db::DB> db, tasks::Group& wg,
                                    bootLogger& log, PhoneE164Backfill backfill) {
  // The task may run on after this call returns. It owns its share of the database and its copies
  // of the context and the callable, but holds log by reference, so log must outlive the task.
  wg.Go("app.customerPhoneE164Backfill", [service_ctx, db = std::move(db), &log, backfill = std::move(backfill)] {
    auto n = backfill(service_ctx, *db);
    if (!n) {
      const Error& e = n.error();
      if (customers::PhoneBackfillEndedQuietly(e)) return;
      log.Errorf("back-fill customers phone_e164: {}", e);
      return;
    }
    // A run that changed nothing adds no line to the log.
    if (*n > 0) log.Infof("normalised the phone number of {} customer(s) for caller ID (cv-docs#3200)", *n);
  });
}

}  // namespace cv::app
