// The one wire form of the copy's records, written with its members in a
// fixed order and read back leniently: a record that cannot be read keeps its
// place so that the apply rejects and counts it.

#include <nlohmann/json.hpp>

#include "internal/salesmirror/repo.h"

namespace cv::salesmirror {

namespace {

using J = nlohmann::ordered_json;

J opt(const OptText& v) { return v ? J(*v) : J(nullptr); }
J opt(const std::optional<int64_t>& v) { return v ? J(*v) : J(nullptr); }

J saleJSON(const MirrorSale& s) {
  J lines = J::array(), pays = J::array(), charges = J::array(), discounts = J::array(), links = J::array();
  for (const auto& l : s.Lines) {
    J mods = J::array();
    for (const auto& m : l.Modifiers) {
      mods.push_back({{"id", m.ID}, {"group_id", opt(m.GroupID)}, {"option_id", opt(m.OptionID)},
                      {"group_name_snapshot", m.GroupNameSnapshot}, {"option_name_snapshot", m.OptionNameSnapshot},
                      {"price_delta_minor", m.PriceDeltaMinor}});
    }
    lines.push_back({{"id", l.ID}, {"line_no", l.LineNo}, {"item_id", opt(l.ItemID)},
                     {"variant_id", opt(l.VariantID)}, {"name_snapshot", l.NameSnapshot},
                     {"sku_snapshot", opt(l.SKUSnapshot)}, {"barcode_snapshot", opt(l.BarcodeSnapshot)},
                     {"quantity", l.Quantity}, {"unit_price", l.UnitPrice}, {"line_discount", l.LineDiscount},
                     {"tax_rate_bp", l.TaxRateBP}, {"tax_amount", l.TaxAmount},
                     {"total_before_tax", l.TotalBeforeTax}, {"total_after_tax", l.TotalAfterTax},
                     {"order_type", l.OrderType}, {"refund_of_line_id", opt(l.RefundOfLineID)}, {"modifiers", mods}});
  }
  for (const auto& p : s.Payments) {
    pays.push_back({{"id", p.ID}, {"method_id", p.MethodID}, {"amount", p.Amount}, {"currency", p.Currency},
                    {"change_given", p.ChangeGiven}, {"tip_amount", p.TipAmount}, {"tip_recipient", p.TipRecipient},
                    {"paid_at", p.PaidAt}, {"local_date", p.LocalDate}, {"voucher_id", opt(p.VoucherID)},
                    {"reference", opt(p.Reference)}, {"masked_pan", opt(p.MaskedPAN)},
                    {"auth_code", opt(p.AuthCode)}, {"terminal_id", opt(p.TerminalID)},
                    {"trace_id", opt(p.TraceID)}});
  }
  for (const auto& c : s.Charges) {
    charges.push_back({{"seq", c.Seq}, {"key", c.Key}, {"label", c.Label}, {"amount_minor", c.AmountMinor},
                       {"tax_basis_bp", c.TaxBasisBP}, {"base", c.Base}});
  }
  for (const auto& d : s.Discounts) {
    discounts.push_back({{"id", d.ID}, {"line_id", opt(d.LineID)}, {"type", d.Type}, {"value", d.Value},
                         {"amount", d.Amount}, {"reason", opt(d.Reason)}});
  }
  for (const auto& l : s.Links) {
    links.push_back({{"id", l.ID}, {"original_sale_id", l.OriginalSaleID}, {"reason", opt(l.Reason)}});
  }
  return {{"id", s.ID}, {"origin_till_id", s.OriginTillID}, {"origin_till_name", s.OriginTillName},
          {"receipt_no", s.ReceiptNo}, {"display_no", opt(s.DisplayNo)}, {"status", s.Status},
          {"sale_type", s.SaleType}, {"tender_type", s.TenderType}, {"order_type", s.OrderType},
          {"register_id", opt(s.RegisterID)}, {"cashier_id", opt(s.CashierID)}, {"customer_id", opt(s.CustomerID)},
          {"table_id", opt(s.TableID)}, {"currency", s.Currency}, {"subtotal", s.Subtotal},
          {"discount_total", s.DiscountTotal}, {"tax_total", s.TaxTotal}, {"total", s.Total},
          {"rounding", s.Rounding}, {"service_charge_amount", s.ServiceChargeAmount},
          {"service_charge_tax_basis_bp", s.ServiceChargeTaxBasisBP}, {"voucher_issue_total", s.VoucherIssueTotal},
          {"note", opt(s.Note)}, {"offline", s.Offline}, {"created_at", s.CreatedAt},
          {"completed_at", opt(s.CompletedAt)}, {"voided_at", opt(s.VoidedAt)}, {"local_date", s.LocalDate},
          {"voided_local_date", opt(s.VoidedLocalDate)}, {"lines", lines}, {"payments", pays},
          {"charges", charges}, {"discounts", discounts}, {"links", links}};
}

J closeJSON(const MirrorClose& c) {
  return {{"id", c.ID}, {"origin_till_id", c.OriginTillID}, {"origin_till_name", c.OriginTillName},
          {"kind", c.Kind}, {"period", c.Period}, {"z_number", opt(c.ZNumber)},
          {"prev_z_number", opt(c.PrevZNumber)}, {"prev_closed_at", opt(c.PrevClosedAt)},
          {"first_receipt", opt(c.FirstReceipt)}, {"last_receipt", opt(c.LastReceipt)},
          {"content_json", c.ContentJSON}, {"created_at", c.CreatedAt}};
}

// Readers: a member of the wrong type throws, which costs the record.
std::string str(const J& j, const char* k) {
  auto it = j.find(k);
  return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
}
OptText ostr(const J& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}
int64_t num(const J& j, const char* k) {
  auto it = j.find(k);
  return it == j.end() || it->is_null() ? 0 : it->get<int64_t>();
}
std::optional<int64_t> onum(const J& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<int64_t>();
}
const J& arr(const J& j, const char* k) {
  static const J empty = J::array();
  auto it = j.find(k);
  return it == j.end() || it->is_null() ? empty : *it;
}

MirrorClose readClose(const J& j) {
  return {.ID = str(j, "id"), .OriginTillID = str(j, "origin_till_id"), .OriginTillName = str(j, "origin_till_name"),
          .Kind = str(j, "kind"), .Period = str(j, "period"), .ZNumber = onum(j, "z_number"),
          .PrevZNumber = onum(j, "prev_z_number"), .PrevClosedAt = ostr(j, "prev_closed_at"),
          .FirstReceipt = ostr(j, "first_receipt"), .LastReceipt = ostr(j, "last_receipt"),
          .ContentJSON = str(j, "content_json"), .CreatedAt = str(j, "created_at")};
}

MirrorSale readSale(const J& j) {
  MirrorSale s{.ID = str(j, "id"), .OriginTillID = str(j, "origin_till_id"),
               .OriginTillName = str(j, "origin_till_name"), .ReceiptNo = str(j, "receipt_no"),
               .DisplayNo = ostr(j, "display_no"), .Status = str(j, "status"), .SaleType = str(j, "sale_type"),
               .TenderType = str(j, "tender_type"), .OrderType = str(j, "order_type"),
               .RegisterID = ostr(j, "register_id"), .CashierID = ostr(j, "cashier_id"),
               .CustomerID = ostr(j, "customer_id"), .TableID = ostr(j, "table_id"), .Currency = str(j, "currency"),
               .Subtotal = num(j, "subtotal"), .DiscountTotal = num(j, "discount_total"),
               .TaxTotal = num(j, "tax_total"), .Total = num(j, "total"), .Rounding = num(j, "rounding"),
               .ServiceChargeAmount = num(j, "service_charge_amount"),
               .ServiceChargeTaxBasisBP = num(j, "service_charge_tax_basis_bp"),
               .VoucherIssueTotal = num(j, "voucher_issue_total"), .Note = ostr(j, "note"),
               .Offline = j.value("offline", false), .CreatedAt = str(j, "created_at"),
               .CompletedAt = ostr(j, "completed_at"), .VoidedAt = ostr(j, "voided_at"),
               .LocalDate = str(j, "local_date"), .VoidedLocalDate = ostr(j, "voided_local_date")};
  for (const J& l : arr(j, "lines")) {
    MirrorSaleLine x{.ID = str(l, "id"), .LineNo = num(l, "line_no"), .ItemID = ostr(l, "item_id"),
                     .VariantID = ostr(l, "variant_id"), .NameSnapshot = str(l, "name_snapshot"),
                     .SKUSnapshot = ostr(l, "sku_snapshot"), .BarcodeSnapshot = ostr(l, "barcode_snapshot"),
                     .Quantity = l.value("quantity", 0.0), .UnitPrice = num(l, "unit_price"),
                     .LineDiscount = num(l, "line_discount"), .TaxRateBP = num(l, "tax_rate_bp"),
                     .TaxAmount = num(l, "tax_amount"), .TotalBeforeTax = num(l, "total_before_tax"),
                     .TotalAfterTax = num(l, "total_after_tax"), .OrderType = str(l, "order_type"),
                     .RefundOfLineID = ostr(l, "refund_of_line_id")};
    for (const J& m : arr(l, "modifiers")) {
      x.Modifiers.push_back({.ID = str(m, "id"), .GroupID = ostr(m, "group_id"), .OptionID = ostr(m, "option_id"),
                             .GroupNameSnapshot = str(m, "group_name_snapshot"),
                             .OptionNameSnapshot = str(m, "option_name_snapshot"),
                             .PriceDeltaMinor = num(m, "price_delta_minor")});
    }
    s.Lines.push_back(std::move(x));
  }
  for (const J& p : arr(j, "payments")) {
    s.Payments.push_back({.ID = str(p, "id"), .MethodID = str(p, "method_id"), .Amount = num(p, "amount"),
                          .Currency = str(p, "currency"), .ChangeGiven = num(p, "change_given"),
                          .TipAmount = num(p, "tip_amount"), .TipRecipient = str(p, "tip_recipient"),
                          .PaidAt = str(p, "paid_at"), .LocalDate = str(p, "local_date"),
                          .VoucherID = ostr(p, "voucher_id"), .Reference = ostr(p, "reference"),
                          .MaskedPAN = ostr(p, "masked_pan"), .AuthCode = ostr(p, "auth_code"),
                          .TerminalID = ostr(p, "terminal_id"), .TraceID = ostr(p, "trace_id")});
  }
  for (const J& c : arr(j, "charges")) {
    s.Charges.push_back({.Seq = num(c, "seq"), .Key = str(c, "key"), .Label = str(c, "label"),
                         .AmountMinor = num(c, "amount_minor"), .TaxBasisBP = num(c, "tax_basis_bp"),
                         .Base = str(c, "base")});
  }
  for (const J& d : arr(j, "discounts")) {
    s.Discounts.push_back({.ID = str(d, "id"), .LineID = ostr(d, "line_id"), .Type = str(d, "type"),
                           .Value = num(d, "value"), .Amount = num(d, "amount"), .Reason = ostr(d, "reason")});
  }
  for (const J& l : arr(j, "links")) {
    s.Links.push_back({.ID = str(l, "id"), .OriginalSaleID = str(l, "original_sale_id"), .Reason = ostr(l, "reason")});
  }
  return s;
}

MirrorRecord readRecord(const J& j) {
  MirrorRecord r;
  try {
    r.Seq = num(j, "seq");
    r.Op = str(j, "op");
    r.ID = str(j, "id");
    r.Gone = j.value("gone", false);
    if (auto it = j.find("sale"); it != j.end() && it->is_object()) r.Sale = readSale(*it);
    if (auto it = j.find("close"); it != j.end() && it->is_object()) r.Close = readClose(*it);
  } catch (const std::exception&) {
    r = MirrorRecord{.Seq = r.Seq};
  }
  return r;
}

}  // namespace

bool validPeerClose(const MirrorClose& c) {
  for (const std::string* f : {&c.ID, &c.Kind, &c.Period}) {
    if (f->empty() || f->size() > 128 || std::isspace(static_cast<unsigned char>(f->front())) ||
        std::isspace(static_cast<unsigned char>(f->back()))) {
      return false;
    }
  }
  const std::string& t = c.CreatedAt;
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return J::accept(c.ContentJSON);
}

std::string MirrorRecordJSON(const MirrorRecord& r) {
  J j{{"seq", r.Seq}, {"op", r.Op}};
  if (r.Sale) j["sale"] = saleJSON(*r.Sale);
  if (r.Close) j["close"] = closeJSON(*r.Close);
  if (!r.ID.empty()) j["id"] = r.ID;
  if (r.Gone) j["gone"] = true;
  return j.dump();
}

std::string MirrorCloseJSON(const MirrorClose& c) { return closeJSON(c).dump(); }

std::string MirrorClosesJSON(const std::vector<MirrorClose>& closes) {
  J a = J::array();
  for (const auto& c : closes) a.push_back(closeJSON(c));
  return a.dump();
}

Result<MirrorPage> ParseMirrorPage(std::string_view data_json) {
  try {
    J j = J::parse(data_json);
    if (!j.is_object()) return Fail(Error("sales mirror page: not an object"));
    MirrorPage p{.FeedVersion = static_cast<int>(num(j, "feed_version")), .Epoch = str(j, "epoch"),
                 .MainTillID = str(j, "main_till_id"), .FromSeq = num(j, "from_seq"), .ToSeq = num(j, "to_seq"),
                 .HeadSeq = num(j, "head_seq"), .Horizon = num(j, "horizon"), .ResumeSeq = num(j, "resume_seq"),
                 .NextCursor = str(j, "next_cursor"), .More = j.value("more", false)};
    for (const J& r : arr(j, "records")) p.Records.push_back(readRecord(r));
    return p;
  } catch (const std::exception& e) {
    return Fail(Errorf("sales mirror page: {}", e.what()));
  }
}

Result<std::vector<MirrorClose>> ParseMirrorCloses(std::string_view json_array) {
  try {
    J j = J::parse(json_array);
    if (!j.is_array()) return Fail(Error("closes: not an array"));
    std::vector<MirrorClose> out;
    for (const J& c : j) {
      MirrorClose x = c.is_object() ? readClose(c) : MirrorClose{};
      x.OriginTillID.clear();
      x.OriginTillName.clear();
      out.push_back(std::move(x));
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(Errorf("closes: {}", e.what()));
  }
}

}  // namespace cv::salesmirror
