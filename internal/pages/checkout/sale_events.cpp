/*
 * Turns a written sale into bus events, which leave through publishOn: recorded through the
 * caller's querier when there is one, published directly otherwise. Publishing is best effort,
 * since a failure on the bus is logged and never reaches the caller.
 */
#include "internal/pages/checkout/sale_events.h"

#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/cloud_link.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/payments/payment_bus.h"
#include "internal/pos/sales.h"
#include "internal/sales/sale_detail_repo.h"

namespace cv::pages::checkout {

namespace {

void publishOn(const Context& ctx, const SaleServices& sale, db::Querier* q, std::string_view type,
               const std::string& payload, payments::HeldDeliveries* held = nullptr) {
  // held counts only on the recorded path; without q it is ignored and Publish is called at once.
  auto st = q ? sale.PaymentBus->PublishRecordedIn(ctx, *q, type, payload, held)
              : sale.PaymentBus->Publish(ctx, type, payload);
  if (!st) logging::L().Warnf("publish {}: {}", type, st.error());
}

}  // namespace

void publishSaleCompleted(const Context& ctx, const Deps& deps, const SaleServices& services, std::string_view sale_id,
                          db::Querier* q) {
  if ((!services.PaymentBus && !deps.CloudLink) || !deps.Db) return;
  // Read through q, a sale written in the caller's still open transaction is visible here before
  // its commit.
  auto sale = sales::SaleDetailRepo().GetSaleDetailByID(ctx, q ? *q : *deps.Db, sale_id);
  if (!sale || !*sale) return;
  if (services.PaymentBus) publishOn(ctx, services, q, "sale.completed", saleCompletedEventFor(**sale));
  publishCloudLinkSale(deps, "", **sale);
}

void publishStockAdjusted(const Context& ctx, const SaleServices& sale, const StockAdjustedEvent& e, db::Querier* q,
                          payments::HeldDeliveries* held) {
  // publishOn uses PaymentBus without testing it, so each caller tests it first.
  if (e.DeltaQty == 0 || !sale.PaymentBus) return;
  publishOn(ctx, sale, q, "stock.adjusted", stockAdjustedJSON(e), held);
}

void publishStockAdjustedForSale(const Context& ctx, const SaleServices& sale, const pos::SaleInput& in,
                                 db::Querier* q, payments::HeldDeliveries* held) {
  for (const auto& e : stockAdjustedForSale(in)) publishStockAdjusted(ctx, sale, e, q, held);
}

}  // namespace cv::pages::checkout
