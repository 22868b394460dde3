// The JSON form of EODReport. It is stored in the archive and read back by
// later closes, other tills and the cloud, so keys, their order and the
// rules for empty values never change: some empty lists are null, others
// are left out (see eod_report.h).
#include <nlohmann/json.hpp>

#include "internal/jsonnum/json_number.h"
#include "internal/reports/eod_report.h"
#include "internal/sales/quantities.h"

namespace cv::reports {

namespace {

using J = nlohmann::ordered_json;

// Turns a vector into an array by running one over each element in order. An empty vector becomes
// null rather than [], which is the stored form for lists whose key must be there even with no
// rows. getList takes that null back as an empty vector.
template <class T, class F>
J list(const std::vector<T>& v, F&& one) {
  if (v.empty()) return nullptr;
  J a = J::array();
  for (const T& x : v) a.push_back(one(x));
  return a;
}

// For the lists whose key is absent when there are no rows. The test comes before list is called,
// so the null that list gives for an empty vector is never written under these keys.
template <class T, class F>
void listOrOmit(J& j, const char* key, const std::vector<T>& v, F&& one) {
  if (!v.empty()) j[key] = list(v, one);
}

// Only for text where "" and a missing key mean the same to a reader. Fields such as first_receipt
// and generated_at are assigned directly instead, so their keys are there even when the text is
// empty.
void textOrOmit(J& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// A quantity as every paper and screen shows it: to the thousandth, so a
// report summed before the books counted in thousandths (and read back from
// the archive) still writes 1.116, not 1.1159999999999999.
J qty(double q) { return jsonnum::ShortestNumber(sales::QtyOfThousandths(sales::QtyThousandths(q))); }

// One element of late_entries.tills. The two optional keys come last, so the fixed keys keep their
// places whether or not these are written.
J lateTill(const EODLateTill& t) {
  J j{{"till_id", t.TillID},           {"name", t.Name},
      {"sales_count", t.SalesCount},   {"gross", t.Gross},
      {"refund_count", t.RefundCount}, {"refund_total", t.RefundTotal},
      {"no_sale_count", t.NoSaleCount}, {"cleared_basket_count", t.ClearedBasketCount}};
  // Tests whether a total is present, not its amount: a total of 0 is written as 0, and only an
  // unset one leaves the key out.
  if (t.ClearedBasketTotal) j["cleared_basket_total"] = *t.ClearedBasketTotal;
  textOrOmit(j, "earliest_origin", t.EarliestOrigin);
  return j;
}

// Writes every key, zeros included. Whether there was a reconciliation at all is told by the
// presence of the whole block, which the caller decides.
J reconciliation(const CashReconciliation& c) {
  return J{{"opening_float", c.OpeningFloat}, {"cash_sales", c.CashSales}, {"tips_held_out", c.TipsHeldOut},
           {"pay_ins", c.PayIns},             {"pay_outs", c.PayOuts},     {"calculated", c.Calculated},
           {"counted", c.Counted},            {"variance", c.Variance},    {"skim", c.Skim},
           {"new_float", c.NewFloat},         {"shifts_closed", c.ShiftsClosed}};
}

// Called whenever the report holds a device window. Empty() is not asked, so a device with all
// counts at 0 still gets its block.
J fiscal(const FiscalDeviceWindow& f) {
  return J{{"serial", f.Serial},
           {"maker", f.Maker},
           {"z_nos", f.ZNos.empty() ? J(nullptr) : J(f.ZNos)},
           {"mali_fis", f.MaliFis},
           {"iade_fisi", f.IadeFisi},
           {"bilgi_fisi", f.BilgiFisi},
           {"other", f.Other},
           {"total", f.Total},
           {"till_okc_tenders", f.TillOKCTenders}};
}

J marker(const RestoreMarker& m) {
  return J{{"restored_at", m.RestoredAt},     {"last_activity_at", m.LastActivityAt},
           {"receipt_prefix", m.ReceiptPrefix}, {"last_receipt", m.LastReceipt},
           {"next_receipt", m.NextReceipt},   {"last_z", m.LastZ},
           {"next_z", m.NextZ}};
}

// Readers: a missing key or a null leaves the field as it is.
template <class T>
void get(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Undoes list and listOrOmit: a missing key, a null or anything else that is not an array leaves
// out untouched. Otherwise elements are appended in array order without clearing out first, so
// callers pass an empty vector. An element that is not an object still adds a record, with its
// default values, since get finds no keys in it.
template <class T, class F>
void getList(const J& j, const char* key, std::vector<T>& out, F&& one) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const J& x : *it) {
    T v{};
    one(x, v);
    out.push_back(std::move(v));
  }
}

// Reads an amount in minor units, with 0 for a missing key or a null. The function shares its name
// with the money namespace; money::Money still resolves, because a name before :: is looked up
// among namespaces and types only.
int64_t money(const J& j, const char* key) {
  int64_t v = 0;
  get(j, key, v);
  return v;
}

}  // namespace

// The JSON type keeps keys in the order they are first assigned, so the sequence of statements
// here is the key order of the stored format. Moving a line changes the text written for the same
// report. A field that is left out at its empty value needs no mark of its own, as DecodeEODReport
// starts from those same defaults.
std::string EncodeEODReport(const EODReport& r) {
  J j = J::object();
  textOrOmit(j, "day", r.Day);
  textOrOmit(j, "from", r.From);
  textOrOmit(j, "to", r.To);
  j["sales_count"] = r.SalesCount;
  if (r.VoucherOnlySalesCount != 0) j["voucher_only_sales_count"] = r.VoucherOnlySalesCount;
  j["gross"] = r.Gross;
  j["refund_count"] = r.RefundCount;
  j["refund_total"] = r.RefundTotal;
  j["cancel_count"] = r.CancelCount;
  j["cancel_total"] = r.CancelTotal;
  j["cleared_basket_count"] = r.ClearedBasketCount;
  j["cleared_basket_total"] = r.ClearedBasketTotal;
  if (r.NoSaleCount != 0) j["no_sale_count"] = r.NoSaleCount;
  listOrOmit(j, "no_sale_operators", r.NoSaleOperators, [](const NoSaleOperator& o) {
    return J{{"cashier_id", o.CashierID}, {"display_name", o.DisplayName}, {"count", o.Count}};
  });
  // Absent late entries leave the key out, while present ones without tills are written with
  // "tills" as null. The two cases stay apart when read back.
  if (r.LateEntries) {
    j["late_entries"] = J{{"earliest_origin", r.LateEntries->EarliestOrigin},
                          {"tills", list(r.LateEntries->Tills, lateTill)}};
  }
  j["net"] = r.Net;
  j["tax_net"] = r.TaxNet;
  j["tax_bands"] = list(r.TaxBands, [](const TaxBand& b) {
    return J{{"rate_bp", b.RateBP}, {"net", b.Net}, {"tax", b.Tax}, {"gross", b.Gross}};
  });
  j["method_tax_bands"] = list(r.MethodTaxBands, [](const MethodTaxBand& b) {
    return J{{"method", b.Method}, {"rate_bp", b.RateBP}, {"net", b.Net}, {"tax", b.Tax}, {"gross", b.Gross}};
  });
  j["methods"] = list(r.Methods, [](const EODMethod& m) { return J{{"method", m.Method}, {"in", m.In}, {"out", m.Out}}; });
  j["tips"] = list(r.Tips, [](const EODTip& t) {
    return J{{"method", t.Method}, {"count", t.Count}, {"amount", t.Amount}};
  });
  j["departments"] = list(r.Departments, [](const DeptSales& d) {
    return J{{"department", d.Department}, {"qty", qty(d.Qty)}, {"revenue", d.Revenue}};
  });
  // A till_id of "" is written like any other, since it stands for this till's own sales.
  j["tills"] = list(r.Tills, [](const TillSales& t) {
    return J{{"till_id", t.TillID}, {"name", t.Name}, {"count", t.Count}, {"revenue", t.Revenue}};
  });
  listOrOmit(j, "article_groups", r.ArticleGroups, [](const ArticleGroupSales& a) {
    return J{{"group", a.Group}, {"qty", qty(a.Qty)}, {"net", a.Net.Minor()}, {"gross", a.Gross.Minor()}};
  });
  listOrOmit(j, "articles", r.Articles, [](const ArticleSales& a) {
    return J{{"name", a.Name}, {"qty", qty(a.Qty)}, {"net", a.Net.Minor()}, {"gross", a.Gross.Minor()}};
  });
  listOrOmit(j, "operators", r.Operators, [](const OperatorSales& o) {
    return J{{"cashier_id", o.CashierID}, {"display_name", o.DisplayName}, {"count", o.Count},
             {"net", o.Net.Minor()},      {"gross", o.Gross.Minor()}};
  });
  listOrOmit(j, "order_types", r.OrderTypes, [](const OrderTypeSales& o) {
    return J{{"order_type", o.OrderType}, {"qty", qty(o.Qty)}, {"net", o.Net.Minor()}, {"gross", o.Gross.Minor()}};
  });
  if (r.FiscalDevice) j["fiscal_device"] = fiscal(*r.FiscalDevice);
  j["vouchers_issued_count"] = r.VouchersIssuedCount;
  j["vouchers_issued"] = r.VouchersIssued;
  j["vouchers_redeemed_count"] = r.VouchersRedeemedCount;
  j["vouchers_redeemed"] = r.VouchersRedeemed;
  j["vouchers_imported_count"] = r.VouchersImportedCount;
  j["vouchers_imported"] = r.VouchersImported;
  j["vouchers_adjusted_count"] = r.VouchersAdjustedCount;
  j["vouchers_adjusted"] = r.VouchersAdjusted;
  // Both receipt keys are written even when no receipt was made, with "" as the value.
  j["first_receipt"] = r.FirstReceipt;
  j["last_receipt"] = r.LastReceipt;
  j["generated_at"] = r.GeneratedAt;
  textOrOmit(j, "generated_by", r.GeneratedBy);
  textOrOmit(j, "annotation", r.Annotation);
  if (r.CashReconciliation) j["cash_reconciliation"] = reconciliation(*r.CashReconciliation);
  if (r.RestoredFromBackup) j["restored_from_backup"] = marker(*r.RestoredFromBackup);
  if (r.CashOutsideShifts != 0) j["cash_outside_shifts"] = r.CashOutsideShifts;
  // The count decides for both keys, so they appear or are missing together, and a total is
  // written only beside a count other than 0.
  if (r.VoidedEarlierCount != 0) {
    j["voided_earlier_count"] = r.VoidedEarlierCount;
    j["voided_earlier_total"] = r.VoidedEarlierTotal;
  }
  if (r.CashGivenBackOutsideShifts != 0) j["cash_given_back_outside_shifts"] = r.CashGivenBackOutsideShifts;
  if (!r.TillsNotCaughtUp.empty()) {
    J tills = J::array();
    for (const auto& t : r.TillsNotCaughtUp) {
      tills.push_back(J{{"till_id", t.TillID}, {"name", t.Name}, {"cause", t.Cause}, {"since", t.Since},
                        {"held_until", t.HeldUntil}});
    }
    j["tills_not_caught_up"] = std::move(tills);
  }
  // dump without an indent gives one line with no spaces between tokens. It throws on text that is
  // not valid UTF-8, and nothing here catches that, so the report's strings must be UTF-8.
  return j.dump();
}

// Keys are looked up by name, so their order in the text does not matter and unknown keys are
// ignored. A key that is missing keeps the field's default: a report without cash_outside_shifts
// reads as 0 there.
Result<EODReport> DecodeEODReport(std::string_view text) {
  // The false turns off parse exceptions: bad syntax gives a discarded value instead, which the
  // next line refuses together with valid JSON that is not an object, such as null or [].
  J j = J::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("decode eod report: not a JSON object"));
  EODReport r;
  try {
    get(j, "day", r.Day);
    get(j, "from", r.From);
    get(j, "to", r.To);
    get(j, "sales_count", r.SalesCount);
    get(j, "voucher_only_sales_count", r.VoucherOnlySalesCount);
    get(j, "gross", r.Gross);
    get(j, "refund_count", r.RefundCount);
    get(j, "refund_total", r.RefundTotal);
    get(j, "cancel_count", r.CancelCount);
    get(j, "cancel_total", r.CancelTotal);
    get(j, "cleared_basket_count", r.ClearedBasketCount);
    get(j, "cleared_basket_total", r.ClearedBasketTotal);
    get(j, "no_sale_count", r.NoSaleCount);
    getList(j, "no_sale_operators", r.NoSaleOperators, [](const J& x, NoSaleOperator& o) {
      get(x, "cashier_id", o.CashierID);
      get(x, "display_name", o.DisplayName);
      get(x, "count", o.Count);
    });
    // The blocks held as optionals are set only from an object. An empty one, {}, still makes the
    // block present with default values; null or another kind leaves it absent.
    if (auto it = j.find("late_entries"); it != j.end() && it->is_object()) {
      EODLateEntries l;
      get(*it, "earliest_origin", l.EarliestOrigin);
      getList(*it, "tills", l.Tills, [](const J& x, EODLateTill& t) {
        get(x, "till_id", t.TillID);
        get(x, "name", t.Name);
        get(x, "sales_count", t.SalesCount);
        get(x, "gross", t.Gross);
        get(x, "refund_count", t.RefundCount);
        get(x, "refund_total", t.RefundTotal);
        get(x, "no_sale_count", t.NoSaleCount);
        get(x, "cleared_basket_count", t.ClearedBasketCount);
        // The key's presence sets the optional, so 0 comes back as a present 0. A null under the
        // key also gives a present 0, through money.
        if (x.contains("cleared_basket_total")) t.ClearedBasketTotal = money(x, "cleared_basket_total");
        get(x, "earliest_origin", t.EarliestOrigin);
      });
      r.LateEntries = std::move(l);
    }
    get(j, "net", r.Net);
    get(j, "tax_net", r.TaxNet);
    getList(j, "tax_bands", r.TaxBands, [](const J& x, TaxBand& b) {
      get(x, "rate_bp", b.RateBP);
      get(x, "net", b.Net);
      get(x, "tax", b.Tax);
      get(x, "gross", b.Gross);
    });
    getList(j, "method_tax_bands", r.MethodTaxBands, [](const J& x, MethodTaxBand& b) {
      get(x, "method", b.Method);
      get(x, "rate_bp", b.RateBP);
      get(x, "net", b.Net);
      get(x, "tax", b.Tax);
      get(x, "gross", b.Gross);
    });
    getList(j, "methods", r.Methods, [](const J& x, EODMethod& m) {
      get(x, "method", m.Method);
      get(x, "in", m.In);
      get(x, "out", m.Out);
    });
    getList(j, "tips", r.Tips, [](const J& x, EODTip& t) {
      get(x, "method", t.Method);
      get(x, "count", t.Count);
      get(x, "amount", t.Amount);
    });
    // The quantity is taken as it stands in the text and is not rounded here. An older
    // 1.1159999999999999 stays so in the struct, and becomes 1.116 only when qty writes it again.
    getList(j, "departments", r.Departments, [](const J& x, DeptSales& d) {
      get(x, "department", d.Department);
      get(x, "qty", d.Qty);
      get(x, "revenue", d.Revenue);
    });
    getList(j, "tills", r.Tills, [](const J& x, TillSales& t) {
      get(x, "till_id", t.TillID);
      get(x, "name", t.Name);
      get(x, "count", t.Count);
      get(x, "revenue", t.Revenue);
    });
    // Shared by the three breakdowns that carry a quantity with net and gross. Operators have no
    // quantity and read their two amounts themselves. Amounts are plain minor units in the text,
    // so 1250 goes through FromMinor here and Minor() when encoded.
    auto lineSums = [](const J& x, double& q, money::Money& net, money::Money& gross) {
      get(x, "qty", q);
      net = money::Money::FromMinor(money(x, "net"));
      gross = money::Money::FromMinor(money(x, "gross"));
    };
    getList(j, "article_groups", r.ArticleGroups, [&](const J& x, ArticleGroupSales& a) {
      get(x, "group", a.Group);
      lineSums(x, a.Qty, a.Net, a.Gross);
    });
    getList(j, "articles", r.Articles, [&](const J& x, ArticleSales& a) {
      get(x, "name", a.Name);
      lineSums(x, a.Qty, a.Net, a.Gross);
    });
    getList(j, "operators", r.Operators, [&](const J& x, OperatorSales& o) {
      get(x, "cashier_id", o.CashierID);
      get(x, "display_name", o.DisplayName);
      get(x, "count", o.Count);
      o.Net = money::Money::FromMinor(money(x, "net"));
      o.Gross = money::Money::FromMinor(money(x, "gross"));
    });
    getList(j, "order_types", r.OrderTypes, [&](const J& x, OrderTypeSales& o) {
      get(x, "order_type", o.OrderType);
      lineSums(x, o.Qty, o.Net, o.Gross);
    });
    if (auto it = j.find("fiscal_device"); it != j.end() && it->is_object()) {
      FiscalDeviceWindow f;
      get(*it, "serial", f.Serial);
      get(*it, "maker", f.Maker);
      get(*it, "z_nos", f.ZNos);
      get(*it, "mali_fis", f.MaliFis);
      get(*it, "iade_fisi", f.IadeFisi);
      get(*it, "bilgi_fisi", f.BilgiFisi);
      get(*it, "other", f.Other);
      get(*it, "total", f.Total);
      get(*it, "till_okc_tenders", f.TillOKCTenders);
      r.FiscalDevice = std::move(f);
    }
    get(j, "vouchers_issued_count", r.VouchersIssuedCount);
    get(j, "vouchers_issued", r.VouchersIssued);
    get(j, "vouchers_redeemed_count", r.VouchersRedeemedCount);
    get(j, "vouchers_redeemed", r.VouchersRedeemed);
    get(j, "vouchers_imported_count", r.VouchersImportedCount);
    get(j, "vouchers_imported", r.VouchersImported);
    get(j, "vouchers_adjusted_count", r.VouchersAdjustedCount);
    get(j, "vouchers_adjusted", r.VouchersAdjusted);
    get(j, "first_receipt", r.FirstReceipt);
    get(j, "last_receipt", r.LastReceipt);
    get(j, "generated_at", r.GeneratedAt);
    get(j, "generated_by", r.GeneratedBy);
    get(j, "annotation", r.Annotation);
    if (auto it = j.find("cash_reconciliation"); it != j.end() && it->is_object()) {
      CashReconciliation c;
      get(*it, "opening_float", c.OpeningFloat);
      get(*it, "cash_sales", c.CashSales);
      get(*it, "tips_held_out", c.TipsHeldOut);
      get(*it, "pay_ins", c.PayIns);
      get(*it, "pay_outs", c.PayOuts);
      get(*it, "calculated", c.Calculated);
      get(*it, "counted", c.Counted);
      get(*it, "variance", c.Variance);
      get(*it, "skim", c.Skim);
      get(*it, "new_float", c.NewFloat);
      get(*it, "shifts_closed", c.ShiftsClosed);
      r.CashReconciliation = c;
    }
    if (auto it = j.find("restored_from_backup"); it != j.end() && it->is_object()) {
      RestoreMarker m;
      get(*it, "restored_at", m.RestoredAt);
      get(*it, "last_activity_at", m.LastActivityAt);
      get(*it, "receipt_prefix", m.ReceiptPrefix);
      get(*it, "last_receipt", m.LastReceipt);
      get(*it, "next_receipt", m.NextReceipt);
      get(*it, "last_z", m.LastZ);
      get(*it, "next_z", m.NextZ);
      r.RestoredFromBackup = m;
    }
    get(j, "cash_outside_shifts", r.CashOutsideShifts);
    get(j, "voided_earlier_count", r.VoidedEarlierCount);
    get(j, "voided_earlier_total", r.VoidedEarlierTotal);
    get(j, "cash_given_back_outside_shifts", r.CashGivenBackOutsideShifts);
    if (auto it = j.find("tills_not_caught_up"); it != j.end() && it->is_array()) {
      for (const auto& e : *it) {
        // Unlike getList, which would add a default record, this loop drops elements that are not
        // objects, so no nameless till is listed.
        if (!e.is_object()) continue;
        TillBehind t;
        get(e, "till_id", t.TillID);
        get(e, "name", t.Name);
        get(e, "cause", t.Cause);
        get(e, "since", t.Since);
        get(e, "held_until", t.HeldUntil);
        r.TillsNotCaughtUp.push_back(std::move(t));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(fmt::format("decode eod report: {}", e.what())));
  }
  return r;
}

}  // namespace cv::reports
