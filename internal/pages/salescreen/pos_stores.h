#pragma once
// The stores behind the sale screen's basket routes, built once when the
// routes are registered and shared by every request (all are stateless but
// the code resolution, which keeps its settings store over the handle).

#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/code_resolution.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/customers/customers_repo.h"
#include "internal/promotions/promotions_repo.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages::salescreen {

struct posStores {
  explicit posStores(db::DB& db) : Codes(db), Settings(db) {}
  catalog::CodeResolutionRepo Codes;
  settings::SettingsRepo Settings;
  catalog::CatalogRepo Catalog;
  catalog::ModifierRepo Modifiers;
  customers::CustomersRepo Customers;
  promotions::PromotionsRepo Promotions;
  sales::SaleDetailRepo SaleDetail;
  sales::SalesRepo Sales;
  reports::ReportsRepo Reports;
};

}  // namespace cv::pages::salescreen
