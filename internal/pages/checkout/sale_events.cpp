#include "internal/pages/checkout/sale_events.h"

#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/cloud_link.h"
#include "internal/pages/deps.h"
#include "internal/payments/payment_bus.h"
#include "internal/pos/sales.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::pages::checkout {

namespace {

void publishOn(const Context& ctx, const Deps& deps, db::Querier* q, std::string_view type, const std::string& payload) {
  auto st = q ? deps.PaymentBus->PublishRecordedIn(ctx, *q, type, payload, nullptr)
              : deps.PaymentBus->Publish(ctx, type, payload);
  if (!st) logging::L().Warnf("publish {}: {}", type, st.error());
}

}  // namespace

void publishSaleCompleted(const Context& ctx, const Deps& deps, std::string_view sale_id, db::Querier* q) {
  if ((!deps.PaymentBus && !deps.CloudLink) || !deps.Db) return;
  auto sale = sales::SaleDetailRepo().GetSaleDetailByID(ctx, q ? *q : *deps.Db, sale_id);
  if (!sale || !*sale) return;
  if (deps.PaymentBus) publishOn(ctx, deps, q, "sale.completed", saleCompletedEventFor(**sale));
  publishCloudLinkSale(deps, "", **sale);
}

void publishStockAdjusted(const Context& ctx, const Deps& deps, const StockAdjustedEvent& e, db::Querier* q) {
  if (e.DeltaQty == 0 || !deps.PaymentBus) return;
  publishOn(ctx, deps, q, "stock.adjusted", stockAdjustedJSON(e));
}

void publishStockAdjustedForSale(const Context& ctx, const Deps& deps, const pos::SaleInput& in, db::Querier* q) {
  for (const auto& e : stockAdjustedForSale(in)) publishStockAdjusted(ctx, deps, e, q);
}

}  // namespace cv::pages::checkout
