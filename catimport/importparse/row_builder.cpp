#include "catimport/importparse/row_builder.h"

#include <algorithm>
#include <cmath>

#include "catimport/importparse/field_parsers.h"
#include "catimport/importparse/text.h"
#include "internal/base/text.h"

namespace cv::importparse {

namespace {

int col(const ColumnIndex& idx, const char* key) {
  auto it = idx.find(key);
  return it == idx.end() ? -1 : it->second;
}

// Stock counts beyond this are no count a shop keeps; they would only
// overflow the arithmetic of stock movements later.
constexpr double kMaxStock = 1e9;

// Whether a count is a whole number of thousandths, as the books keep stock.
// A spreadsheet's stored number carries the binary fraction's own error (a
// typed 0.3 reads 0.30000000000000004): that much is no finer count.
bool wholeThousandths(double v) {
  const double scaled = v * 1000.0;
  return std::fabs(scaled - std::round(scaled)) <= 1e-6 * std::max(1.0, std::fabs(scaled));
}

}  // namespace

Columns Columns::From(const ColumnIndex& idx) {
  Columns c;
  c.name = col(idx, "name");
  c.price = col(idx, "price");
  c.sku = col(idx, "sku");
  c.barcode = col(idx, "barcode");
  c.category = col(idx, "category");
  c.department = col(idx, "department");
  c.description = col(idx, "description");
  c.weighed = col(idx, "weighed");
  c.age_restricted = col(idx, "age_restricted");
  c.item_type = col(idx, "item_type");
  c.stock = col(idx, "stock");
  c.track_stock = col(idx, "track_stock");
  c.reorder_level = col(idx, "reorder_level");
  c.reorder_alert = col(idx, "reorder_alert");
  c.tax = col(idx, "tax");
  c.takeaway_tax = col(idx, "takeaway_tax");
  c.net_quantity = col(idx, "net_quantity");
  c.net_quantity_unit = col(idx, "net_quantity_unit");
  c.variation = col(idx, "variation");
  c.token = col(idx, "token");
  c.handle = col(idx, "handle");
  c.option1_value = col(idx, "option1_value");
  c.option2_value = col(idx, "option2_value");
  c.option3_value = col(idx, "option3_value");
  c.variant_sku = col(idx, "variant_sku");
  c.variant_price = col(idx, "variant_price");
  c.variant_barcode = col(idx, "variant_barcode");
  c.variant_stock = col(idx, "variant_stock");
  c.shopify_type = col(idx, "shopify_type");
  c.item_id = col(idx, "item_id");
  c.variant_id = col(idx, "variant_id");
  return c;
}

int Columns::ByKey(std::string_view key) const {
  if (key == "item_id") return item_id;
  if (key == "variant_id") return variant_id;
  if (key == "token") return token;
  if (key == "handle") return handle;
  if (key == "variant_sku") return variant_sku;
  if (key == "sku") return sku;
  return -1;
}

void BuildItem(ImportItem& item, const RowCells& c, const RowSettings& s) {
  TextArena& texts = *s.texts;
  std::string scale_key;
  auto decoded = normalizeBarcode(c.barcode, *s.barcodes, scale_key);
  item.Name = texts.Store(c.name);
  item.SKU = texts.Store(c.sku);
  if (decoded) {
    item.Barcode = texts.Store(decoded->key);
    item.BarcodeType = decoded->symbology;  // the registry's text, which outlives every item
  }
  item.Category = texts.Store(c.category);
  item.Department = texts.Store(c.department);
  item.Description = texts.Store(c.description);
  item.IsWeighed = isTruthy(c.weighed);
  item.AgeRestricted = isTruthy(c.age_restricted);
  item.ItemType = isGiftVoucher(c.item_type) ? ItemText("gift_voucher") : ItemText("standard");
  if (!c.barcode.empty() && !decoded) {
    item.BarcodeIssue = "no_symbology_match";
    item.BarcodeIssueRaw = c.barcode;
  }
  if (!c.variation.empty() && !EqualFoldASCII(c.variation, "regular") && s.format == "square") {
    item.Name = texts.Store(trimSpace(item.Name.str() + " " + std::string(c.variation)));
  }

  bool price_failed = false;
  // A price the currency cannot hold is refused as it stands, never rounded.
  bool price_decimals = false;
  if (item.ItemType == "gift_voucher" && c.price.empty()) {
    item.PriceMinor = 0;
  } else if (auto p = ParseExactPrice(c.price, s.decimals)) {
    item.PriceMinor = *p;
  } else {
    price_failed = true;
    price_decimals = Is(p.error(), ErrPriceDecimals);
  }

  if (!c.stock.empty()) {
    // A typed count's comma is a thousands separator or a decimal comma, told
    // apart as in prices; a count too large to be real stays unread.
    const bool separators = c.stock.find_first_of(",.") != std::string_view::npos;
    auto v = c.stock_stored || !separators ? parseFloat(c.stock) : parseFloat(normalizeDecimalComma(c.stock, 0));
    if (v && std::isfinite(*v) && std::fabs(*v) <= kMaxStock) {
      if (wholeThousandths(*v)) {
        item.Stock = *v;
        item.HasStock = true;
      } else {
        // Stock is kept to the thousandth: a finer count is refused as it
        // stands, never rounded, as a price with too many decimals is.
        item.StockIssue = "decimals";
        item.StockIssueRaw = c.stock;
      }
    } else {
      item.StockIssue = "invalid";
      item.StockIssueRaw = c.stock;
    }
  }
  applyTrackStock(item, c.track_stock);
  applyReorderLevel(item, c.reorder_level, c.reorder_alert);

  auto tax = [](std::string_view cell, int64_t& bp, bool& has, RareText& issue, RareText& raw) {
    if (cell.empty()) return;
    if (auto r = ParseTaxRateBP(cell)) {
      bp = *r;
      has = true;
    } else {
      issue = "unparseable";
      raw = cell;
    }
  };
  tax(c.tax, item.TaxRateBP, item.HasTax, item.TaxIssue, item.TaxIssueRaw);
  tax(c.takeaway_tax, item.TakeawayRateBP, item.HasTakeaway, item.TakeawayTaxIssue, item.TakeawayTaxIssueRaw);

  if (!c.net_quantity.empty() || !c.net_quantity_unit.empty()) {
    if (auto nq = parseNetQuantity(c.net_quantity, c.net_quantity_unit)) {
      item.NetQuantityValue = nq->value;
      item.NetQuantityUnit = std::move(nq->unit);
    } else {
      item.NetQuantityIssue = "invalid";
      item.NetQuantityIssueRaw =
          std::string(trimSpace(std::string(c.net_quantity) + " " + std::string(c.net_quantity_unit)));
    }
  }

  if (item.Name.empty()) {
    item.Issue = !price_failed    ? "missing_name"
                 : price_decimals ? "missing_name_and_price_decimals"
                                  : "missing_name_and_bad_price";
  } else if (price_failed) {
    item.Issue = price_decimals ? "price_decimals" : "bad_price";
  }
  // A workbook's stored number is said in its own digits, which its display
  // format may have rounded away (2.505 shown as £2.51).
  if (price_failed) {
    if (price_decimals && c.price != c.price_shown) {
      item.IssueDetail = ShortestNumberText(c.price);
    } else {
      item.IssueDetail = c.price_shown;
    }
  }
}

void ItemNumberBarcodes::Apply(ImportItem& item, const BarcodeMatcher& barcodes, TextArena& texts) {
  if (!on_ || !item.Barcode.empty() || !item.Issue.empty() || item.SKU.empty()) return;
  if (!used_.insert(item.SKU.str()).second) {
    item.BarcodeIssue = "duplicate_item_number";
    item.BarcodeIssueRaw = item.SKU.view();
    return;
  }
  DerivedBarcode d = DeriveNumberBarcode(item.SKU, barcodes);
  item.Barcode = texts.Store(d.barcode);
  item.BarcodeType = texts.Store(d.symbology);
  item.BarcodeIssue = std::move(d.issue);
  item.BarcodeIssueRaw = std::move(d.issue_raw);
}

}  // namespace cv::importparse
