/*
 * Defines POSRepo's shared error values, its logging context and its choice of database handle.
 */
#include "internal/data/pos_repo.h"

#include "internal/data/observability.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"

namespace cv::data {

const Error ErrSaleNotFound("sale not found");
const Error ErrSaleStatusChangedConcurrently("sale status changed concurrently");
const Error ErrShiftNotOpen("shift not found or already closed");
const Error ErrRefundExceedsLeg("refund exceeds what is left on the payment leg");

// Built on the first call and shared afterwards; initialisation of a local static is thread-safe.
const repoObservability& posObs() {
  static const repoObservability obs("pos", &logging::L());
  return obs;
}

// A null tx selects the repository's own handle.
db::Querier& POSRepo::on(db::Tx* tx) const {
  if (tx) return *tx;
  return *db_;
}

}  // namespace cv::data
