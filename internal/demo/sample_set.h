#pragma once
// The fixed sample set. Every row has a fixed id, so seeding can add only
// what is missing and removal can tell seeded rows from the shop's own.

#include <cstdint>
#include <span>
#include <string_view>

namespace cv::demo {

struct SampleCategory {
  std::string_view id, name, parent_id;  // parent empty for a top-level one
  int64_t sort_order;
};

struct SampleBrand {
  std::string_view id, name;
};

struct SampleTaxCode {
  std::string_view id, name;
  int64_t rate_bp, takeaway_rate_bp;
};

// A grocery item carries its barcode, stock and picture; a café item
// (made to order, on the café tax code) has none of them.
struct SampleItem {
  std::string_view id, sku, name, description, category_id, brand_id, unit;
  int64_t base_price, cost_price;
  std::string_view tax_code_id;
  std::string_view barcode;  // empty for a café item
  double stock;
  int64_t reorder_level;
};

struct SampleVariant {
  std::string_view id, item_id, sku, name;
  int64_t price, cost_price;
  std::string_view barcode;
  double stock;
  int64_t reorder_level;
};

struct SampleQuickButton {
  std::string_view code, item_id, label;
};

struct SampleCustomer {
  std::string_view id, name, phone, phone_e164, email, address, postcode, loyalty_no;
};

struct SamplePromo {
  std::string_view code, type;
  int64_t value;
  std::string_view description;
};

inline constexpr std::string_view kSampleLocation = "loc_main";
inline constexpr std::string_view kSampleStandardTax = "tax_std";
inline constexpr std::string_view kSamplePricesFrom = "2025-01-01";

std::span<const SampleCategory> SampleCategories();  // parents before their children
std::span<const SampleBrand> SampleBrands();
const SampleTaxCode& SampleCafeTaxCode();
std::span<const SampleItem> SampleItems();  // the grocery items, then the café items
std::span<const SampleVariant> SampleVariants();
std::span<const SampleQuickButton> SampleQuickButtons();
std::span<const SampleCustomer> SampleCustomers();
std::span<const SamplePromo> SamplePromos();

}  // namespace cv::demo
