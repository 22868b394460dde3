/*
 * Each builder returns a filled row struct by value, which a test can still change before writing
 * it; the ids passed in tie lines and payments to their sale, and nothing here touches a database.
 */
#pragma once
// Test support: small builders for the rows of a sale, as tests and
// benchmarks write them. Header-only.

#include <string>

#include "internal/sales/sale_rows.h"

namespace cv::sales::salestest {

inline InsertSaleParams Sale(std::string id, std::string receipt_no, int64_t total = 1000) {
  InsertSaleParams p;
  p.SaleID = std::move(id);
  p.ReceiptNo = std::move(receipt_no);
  p.SaleType = "sale";
  p.Currency = "GBP";
  p.Subtotal = total;
  p.Total = total;
  p.CreatedAt = "2026-03-14T10:00:00Z";
  p.SyncStatus = "synced";
  p.TenderType = "cash";
  return p;
}

inline SaleLineRow Line(std::string id, std::string sale_id, int64_t line_no, std::string item_id = "item-1") {
  SaleLineRow l;
  l.ID = std::move(id);
  l.SaleID = std::move(sale_id);
  l.LineNo = line_no;
  l.ItemID = std::move(item_id);
  l.Name = "Flat White";
  l.Qty = 1;
  // The price includes tax: 2000 basis points on 250 net is 50, which makes 300 gross. These
  // amounts are fixed, so a test that changes Qty or UnitPrice must set them too.
  l.UnitPrice = 300;
  l.TaxRateBP = 2000;
  l.TaxAmount = 50;
  l.TotalBeforeTax = 250;
  l.TotalAfterTax = 300;
  return l;
}

inline InsertPaymentParams Payment(std::string id, std::string sale_id, std::string method, int64_t amount) {
  InsertPaymentParams p;
  p.ID = std::move(id);
  p.SaleID = std::move(sale_id);
  p.MethodID = std::move(method);
  p.Amount = amount;
  p.Currency = "GBP";
  p.TipRecipient = "employee";
  // The same instant as CreatedAt in Sale.
  p.PaidAt = "2026-03-14T10:00:00Z";
  return p;
}

}  // namespace cv::sales::salestest
