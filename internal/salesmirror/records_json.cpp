// The one wire form of the copy's records, written with its members in a
// fixed order and read back leniently: a record that cannot be read keeps its
// place so that the apply rejects and counts it.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/sales/refund_hold_wire.h"
#include "internal/salesmirror/repo.h"

namespace cv::salesmirror {

namespace {

using J = nlohmann::ordered_json;

// An absent value is written as null, which keeps the member in its place; ostr and onum read that
// null back as no value.
J opt(const OptText& v) { return v ? J(*v) : J(nullptr); }
J opt(const std::optional<int64_t>& v) { return v ? J(*v) : J(nullptr); }

// A sale is most of every page: written straight into text, members in the
// same fixed order, with the JSON library only for what is not plain ASCII
// and for the quantities.
class saleWriter {
 public:
  // Appends through a reference, so the string must outlive the writer, and whatever it already
  // holds stays in front.
  explicit saleWriter(std::string& out) : o_(out) {}
  void open() { o_ += '{'; first_ = true; }
  void close() { o_ += '}'; first_ = false; }
  void openList(std::string_view k) { key(k); o_ += '['; first_ = true; }
  void closeList() { o_ += ']'; first_ = false; }
  // Goes before each element of a list. For two elements, openList leaves first_ true and the
  // first item writes nothing; close leaves it false and the second item writes the comma, giving
  // [{...},{...}].
  void item() {
    if (!first_) o_ += ',';
    first_ = true;
  }
  void text(std::string_view k, const std::string& v) { key(k); quote(v); }
  void text(std::string_view k, const OptText& v) {
    key(k);
    if (v) quote(*v); else o_ += "null";
  }
  void num(std::string_view k, int64_t v) {
    key(k);
    fmt::format_to(std::back_inserter(o_), "{}", v);
  }
  // The library writes digits that read back to the same double, with a decimal part even for
  // whole numbers: 2 is written as 2.0.
  void real(std::string_view k, double v) { key(k); o_ += J(v).dump(); }
  void flag(std::string_view k, bool v) { key(k); o_ += v ? "true" : "false"; }
  // The replace handler puts the Unicode replacement character in place of invalid UTF-8, where
  // the default handler would throw.
  void json(std::string_view k, const J& v) {
    key(k);
    o_ += v.dump(-1, ' ', false, J::error_handler_t::replace);
  }
  // A list of objects, each written by each(element).
  template <class T, class F>
  void list(std::string_view k, const std::vector<T>& xs, F&& each) {
    // The callback writes members into an object already opened for it, through this same writer.
    // An empty vector still gives the key with [].
    openList(k);
    for (const auto& x : xs) {
      item();
      open();
      each(x);
      close();
    }
    closeList();
  }

 private:
  // The name goes in without escaping, so it must be plain ASCII with no quote, backslash or
  // control character; the callers pass literals.
  void key(std::string_view k) {
    if (!first_) o_ += ',';
    first_ = false;
    o_ += '"';
    o_ += k;
    o_ += "\":";
  }
  // Two paths: one byte of 0x80 or above hands the entire string to the library, whose default
  // dump checks the UTF-8 and throws on a bad sequence; pure ASCII is escaped by hand below.
  void quote(std::string_view v) {
    for (unsigned char c : v) {
      if (c >= 0x80) {
        o_ += J(std::string(v)).dump();
        return;
      }
    }
    o_ += '"';
    // Runs of characters that need no escape go in whole.
    size_t run = 0;
    // run marks the start of the text not yet copied. For a"b the quote at index 1 first flushes
    // a, then writes its escape and moves run to 2; the append after the loop adds b.
    for (size_t i = 0; i < v.size(); ++i) {
      const char c = v[i];
      const char* esc = nullptr;
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default:
          // This continue belongs to the for loop, so just the characters that need an escape get
          // past the switch.
          if (static_cast<unsigned char>(c) >= 0x20) continue;
      }
      o_.append(v.data() + run, i - run);
      run = i + 1;
      if (esc) {
        o_ += esc;
      } else {
        o_ += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      }
    }
    o_.append(v.data() + run, v.size() - run);
    o_ += '"';
  }
  std::string& o_;
  // True while the innermost open object or list has no member yet. One flag serves every depth
  // because closing a container sets it false: the closed container is itself a member of the one
  // around it, so the next sibling needs a comma.
  bool first_ = true;
};

// The order of these calls is the order on the wire. The names must match those in readSale: a
// name known to one side alone raises no error there, and the value reads as empty, zero or
// absent.
void writeSale(std::string& out, const MirrorSale& s) {
  saleWriter w(out);
  w.open();
  w.text("id", s.ID);
  w.text("origin_till_id", s.OriginTillID);
  w.text("origin_till_name", s.OriginTillName);
  w.text("receipt_no", s.ReceiptNo);
  w.text("display_no", s.DisplayNo);
  w.text("status", s.Status);
  w.text("sale_type", s.SaleType);
  w.text("tender_type", s.TenderType);
  w.text("order_type", s.OrderType);
  w.text("register_id", s.RegisterID);
  w.text("cashier_id", s.CashierID);
  w.text("customer_id", s.CustomerID);
  w.text("table_id", s.TableID);
  w.text("currency", s.Currency);
  w.num("subtotal", s.Subtotal);
  w.num("discount_total", s.DiscountTotal);
  w.num("tax_total", s.TaxTotal);
  w.num("total", s.Total);
  w.num("rounding", s.Rounding);
  w.num("service_charge_amount", s.ServiceChargeAmount);
  w.num("service_charge_tax_basis_bp", s.ServiceChargeTaxBasisBP);
  w.num("voucher_issue_total", s.VoucherIssueTotal);
  w.text("note", s.Note);
  w.flag("offline", s.Offline);
  w.text("created_at", s.CreatedAt);
  w.text("completed_at", s.CompletedAt);
  w.text("voided_at", s.VoidedAt);
  w.text("local_date", s.LocalDate);
  w.text("voided_local_date", s.VoidedLocalDate);
  w.list("lines", s.Lines, [&](const auto& l) {
    w.text("id", l.ID);
    w.num("line_no", l.LineNo);
    w.text("item_id", l.ItemID);
    w.text("variant_id", l.VariantID);
    w.text("name_snapshot", l.NameSnapshot);
    w.text("sku_snapshot", l.SKUSnapshot);
    w.text("barcode_snapshot", l.BarcodeSnapshot);
    w.real("quantity", l.Quantity);
    w.num("unit_price", l.UnitPrice);
    w.num("line_discount", l.LineDiscount);
    w.num("tax_rate_bp", l.TaxRateBP);
    w.num("tax_amount", l.TaxAmount);
    w.num("total_before_tax", l.TotalBeforeTax);
    w.num("total_after_tax", l.TotalAfterTax);
    w.text("order_type", l.OrderType);
    w.text("refund_of_line_id", l.RefundOfLineID);
    w.list("modifiers", l.Modifiers, [&](const auto& m) {
      w.text("id", m.ID);
      w.text("group_id", m.GroupID);
      w.text("option_id", m.OptionID);
      w.text("group_name_snapshot", m.GroupNameSnapshot);
      w.text("option_name_snapshot", m.OptionNameSnapshot);
      w.num("price_delta_minor", m.PriceDeltaMinor);
    });
  });
  w.list("payments", s.Payments, [&](const auto& p) {
    w.text("id", p.ID);
    w.text("method_id", p.MethodID);
    w.num("amount", p.Amount);
    w.text("currency", p.Currency);
    w.num("change_given", p.ChangeGiven);
    w.num("tip_amount", p.TipAmount);
    w.text("tip_recipient", p.TipRecipient);
    w.text("paid_at", p.PaidAt);
    w.text("local_date", p.LocalDate);
    w.text("voucher_id", p.VoucherID);
    w.text("reference", p.Reference);
    w.text("masked_pan", p.MaskedPAN);
    w.text("auth_code", p.AuthCode);
    w.text("terminal_id", p.TerminalID);
    w.text("trace_id", p.TraceID);
  });
  w.list("charges", s.Charges, [&](const auto& c) {
    w.num("seq", c.Seq);
    w.text("key", c.Key);
    w.text("label", c.Label);
    w.num("amount_minor", c.AmountMinor);
    w.num("tax_basis_bp", c.TaxBasisBP);
    w.text("base", c.Base);
  });
  w.list("discounts", s.Discounts, [&](const auto& d) {
    w.text("id", d.ID);
    w.text("line_id", d.LineID);
    w.text("type", d.Type);
    w.num("value", d.Value);
    w.num("amount", d.Amount);
    w.text("reason", d.Reason);
  });
  w.list("links", s.Links, [&](const auto& l) {
    w.text("id", l.ID);
    w.text("original_sale_id", l.OriginalSaleID);
    w.text("reason", l.Reason);
  });
  // Left out for a sale without them, so a till of an earlier build reads the
  // record as it always did.
  if (!s.TaxBands.empty()) {
    w.list("tax_bands", s.TaxBands, [&](const auto& b) {
      w.num("rate_bp", b.RateBP);
      w.num("net", b.Net);
      w.num("tax", b.Tax);
      w.num("gross", b.Gross);
    });
  }
  // Left out as the bands are: most sales hold nothing back.
  if (!s.RefundHolds.empty()) {
    // The till is added by index, which relies on the array keeping the order of s.RefundHolds.
    J holds = sales::RefundHoldsWire(s.RefundHolds);
    for (size_t i = 0; i < holds.size(); ++i) holds[i]["till_id"] = s.RefundHolds[i].TillID;
    w.json("refund_holds", holds);
  }
  if (s.VoidHold) w.json("void_hold", J{{"till_id", s.VoidHold->TillID}, {"created_at", s.VoidHold->CreatedAt}});
  w.close();
}

// The holds as the wire bounds them, each with its till. A list past those
// bounds leaves the sale without holds rather than without its record.
std::vector<sales::RefundHold> readHolds(const J& list) {
  // The text round trip turns the ordered JSON type into the library's plain one. With exceptions
  // switched off, a text that failed to parse would give a discarded value and not a throw.
  auto holds = sales::ParseRefundHoldsWire(nlohmann::json::parse(list.dump(), nullptr, false));
  if (!holds) return {};
  // All or nothing: one hold whose till_id is missing, not a string or longer than 64 bytes
  // empties the list for the sale. The index pairs each parsed hold with its source element, so
  // the parser must keep their number and order.
  for (size_t i = 0; i < holds->size(); ++i) {
    auto till = list[i].find("till_id");
    if (till == list[i].end() || !till->is_string() || till->get_ref<const std::string&>().size() > 64) return {};
    (*holds)[i].TillID = till->get<std::string>();
  }
  return std::move(*holds);
}

// Types are checked before anything is read, so a malformed hold costs the hold alone, whereas a
// throw from str or num would cost the record.
std::optional<sales::VoidHold> readVoidHold(const J& v) {
  if (!v.is_object()) return std::nullopt;
  auto till = v.find("till_id");
  auto at = v.find("created_at");
  // The checks run left to right: the end test must precede the look at the type, and the type
  // test the reference to the string. A till_id of 64 bytes passes, one of 65 does not.
  if (till == v.end() || !till->is_string() || till->get_ref<const std::string&>().size() > 64 || at == v.end() ||
      !at->is_string() || !ParseRFC3339(at->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  return sales::VoidHold{.TillID = till->get<std::string>(), .CreatedAt = at->get<std::string>()};
}

// The ordered type keeps members in the order given here. content_json goes out as one escaped
// string and not as a nested object, so its text comes back as it was.
J closeJSON(const MirrorClose& c) {
  return {{"id", c.ID}, {"origin_till_id", c.OriginTillID}, {"origin_till_name", c.OriginTillName},
          {"kind", c.Kind}, {"period", c.Period}, {"z_number", opt(c.ZNumber)},
          {"prev_z_number", opt(c.PrevZNumber)}, {"prev_closed_at", opt(c.PrevClosedAt)},
          {"first_receipt", opt(c.FirstReceipt)}, {"last_receipt", opt(c.LastReceipt)},
          {"content_json", c.ContentJSON}, {"created_at", c.CreatedAt}};
}

// Readers: a member of the wrong type throws, which costs the record.
std::string str(const J& j, const char* k) {
  // A missing member and a null both read as empty text; use ostr where absent and empty must stay
  // apart.
  auto it = j.find(k);
  return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
}
OptText ostr(const J& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}
// Missing or null reads as 0. A number with a fraction is cast and does not throw, so 12.9 reads
// as 12, while the text "12" throws.
int64_t num(const J& j, const char* k) {
  auto it = j.find(k);
  return it == j.end() || it->is_null() ? 0 : it->get<int64_t>();
}
std::optional<int64_t> onum(const J& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<int64_t>();
}
// The result refers into j or to the shared empty array, so it may be used only while j lives.
// Returning an empty array for a missing or null member lets the callers loop without a test.
const J& arr(const J& j, const char* k) {
  static const J empty = J::array();
  auto it = j.find(k);
  return it == j.end() || it->is_null() ? empty : *it;
}

// Nothing is validated here: a close without an id comes back with an empty one, which
// validPeerClose would turn down.
MirrorClose readClose(const J& j) {
  return {.ID = str(j, "id"), .OriginTillID = str(j, "origin_till_id"), .OriginTillName = str(j, "origin_till_name"),
          .Kind = str(j, "kind"), .Period = str(j, "period"), .ZNumber = onum(j, "z_number"),
          .PrevZNumber = onum(j, "prev_z_number"), .PrevClosedAt = ostr(j, "prev_closed_at"),
          .FirstReceipt = ostr(j, "first_receipt"), .LastReceipt = ostr(j, "last_receipt"),
          .ContentJSON = str(j, "content_json"), .CreatedAt = str(j, "created_at")};
}

// The counterpart of writeSale. Missing members take empty, zero or absent values without
// complaint; a throw from any member leaves the caller with no sale at all.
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
  // value() gives its default for a missing key only. A null quantity therefore throws, unlike a
  // null read through num, and the same holds for offline above.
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
  // A record without tax_bands leaves the list empty, which matches the writer leaving the member
  // out.
  for (const J& b : arr(j, "tax_bands")) {
    s.TaxBands.push_back({.RateBP = num(b, "rate_bp"), .Net = num(b, "net"), .Tax = num(b, "tax"),
                          .Gross = num(b, "gross")});
  }
  // A member that is not an array is ignored, because readHolds indexes the list by position.
  if (auto it = j.find("refund_holds"); it != j.end() && it->is_array()) s.RefundHolds = readHolds(*it);
  // A null needs no test here: readVoidHold turns anything but an object into no hold.
  if (auto it = j.find("void_hold"); it != j.end()) s.VoidHold = readVoidHold(*it);
  return s;
}

MirrorRecord readRecord(const J& j) {
  MirrorRecord r;
  try {
    // Read before the rest, because the catch below keeps this number and nothing else. A record
    // with seq 41 whose sale has a text for its total comes back as seq 41 without op, id, sale or
    // close.
    r.Seq = num(j, "seq");
    r.Op = str(j, "op");
    r.ID = str(j, "id");
    r.Gone = j.value("gone", false);
    // A sale that is null or of another type is passed over without a throw, so the op and id of
    // the record survive; the close is treated alike.
    if (auto it = j.find("sale"); it != j.end() && it->is_object()) r.Sale = readSale(*it);
    if (auto it = j.find("close"); it != j.end() && it->is_object()) r.Close = readClose(*it);
  } catch (const std::exception&) {
    // The record is replaced as a whole so that an op or id read before the throw does not stay
    // behind and make it look usable.
    r = MirrorRecord{.Seq = r.Seq};
  }
  return r;
}

}  // namespace

bool validPeerClose(const MirrorClose& c) {
  // Each of the three needs 1 to 128 bytes with no white space at either end. The empty test comes
  // first because front() and back() need a character, and the casts are there because isspace is
  // undefined for negative char values.
  for (const std::string* f : {&c.ID, &c.Kind, &c.Period}) {
    if (f->empty() || f->size() > 128 || std::isspace(static_cast<unsigned char>(f->front())) ||
        std::isspace(static_cast<unsigned char>(f->back()))) {
      return false;
    }
  }
  const std::string& t = c.CreatedAt;
  // The length is tested first so that the fixed indexes stay inside the string. The form is
  // YYYY-MM-DD hh:mm:ss; a T at index 10 in place of the space is turned down.
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
  // The 14 positions left after the five separators. This checks the shape and not the ranges of
  // month, day or time.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  // accept checks the syntax without building a value or throwing. Any JSON value will do, not
  // just an object; empty text does not pass.
  return J::accept(c.ContentJSON);
}

std::string MirrorRecordJSON(const MirrorRecord& r) {
  std::string out;
  // A sale's record is about 1 KiB and its lines half as much again each:
  // room for it at once rather than by doubling.
  if (r.Sale) out.reserve(1024 + 512 * r.Sale->Lines.size());
  // Doubled braces are fmt's way to write a single one. The object stays open until the last
  // append, and as seq and op are always present, each optional member below can start with its
  // own comma.
  fmt::format_to(std::back_inserter(out), "{{\"seq\":{},\"op\":{}", r.Seq, J(r.Op).dump());
  if (r.Sale) {
    out += ",\"sale\":";
    writeSale(out, *r.Sale);
  }
  if (r.Close) out += ",\"close\":" + closeJSON(*r.Close).dump();
  // An empty ID and a false gone are left out; readRecord gives the same values for missing
  // members, so nothing is lost.
  if (!r.ID.empty()) out += ",\"id\":" + J(r.ID).dump();
  if (r.Gone) out += ",\"gone\":true";
  out += '}';
  return out;
}

std::string MirrorCloseJSON(const MirrorClose& c) { return closeJSON(c).dump(); }

std::string MirrorClosesJSON(const std::vector<MirrorClose>& closes) {
  // Made an array explicitly so that no closes give []; a default value would dump as null.
  J a = J::array();
  for (const auto& c : closes) a.push_back(closeJSON(c));
  return a.dump();
}

// Failure has two levels: malformed text or a wrong type in the page's own members fails the page,
// while a bad record is caught inside readRecord and the rest of the page still arrives.
Result<MirrorPage> ParseMirrorPage(std::string_view data_json) {
  try {
    J j = J::parse(data_json);
    if (!j.is_object()) return Fail(Error("sales mirror page: not an object"));
    MirrorPage p{.FeedVersion = static_cast<int>(num(j, "feed_version")), .Epoch = str(j, "epoch"),
                 .MainTillID = str(j, "main_till_id"), .FromSeq = num(j, "from_seq"), .ToSeq = num(j, "to_seq"),
                 .HeadSeq = num(j, "head_seq"), .Horizon = num(j, "horizon"), .ResumeSeq = num(j, "resume_seq"),
                 .NextCursor = str(j, "next_cursor"), .More = j.value("more", false)};
    // One record is added per element, in wire order and unreadable ones included, so the count
    // matches the array that was sent.
    for (const J& r : arr(j, "records")) p.Records.push_back(readRecord(r));
    return p;
  } catch (const std::exception& e) {
    return Fail(Errorf("sales mirror page: {}", e.what()));
  }
}

// Unlike a page, this has no catch per element: one member of the wrong type fails the entire
// array.
Result<std::vector<MirrorClose>> ParseMirrorCloses(std::string_view json_array) {
  try {
    J j = J::parse(json_array);
    if (!j.is_array()) return Fail(Error("closes: not an array"));
    std::vector<MirrorClose> out;
    for (const J& c : j) {
      // An element that is not an object becomes a blank close and keeps its place: [5, {...}]
      // gives two closes, the first with an empty ID that validPeerClose refuses.
      MirrorClose x = c.is_object() ? readClose(c) : MirrorClose{};
      // Whatever the text says about its origin is dropped, so a caller that needs the till has to
      // fill it in from elsewhere.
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
