// The copy side: pages from the main till written into the mirror tables in
// one transaction each, a record that breaks a constraint costing only itself.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <functional>
#include <set>

#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_reads.h"
#include "internal/sales/refund_hold_wire.h"
#include "internal/salesmirror/repo.h"

namespace cv::salesmirror {

// Stores sales and till closes received from a main till, reaching the tables by two routes: a
// numbered feed, and a paged copy of the whole state that starts or restarts the mirror. Both
// routes open a transaction, compare the caller's position with the one kept in mirror_state, pass
// the records through the same loop, then write the new position and commit, so data and position
// move together. The last state page sets the epoch and cursor that the next feed page must match.
// A page that doesn't fit gets the error below, and the stored position stays as it was.
const Error ErrMirrorCursorMismatch("sales mirror: page does not continue the cursor");

namespace {

// Reads the whole text as a base-10 number. Comparing the end pointer with the end of the string
// turns trailing junk into a failure: "12" gives 12, while "12x", an empty string and a number too
// large for int64 all give 0.
int64_t parseInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

bool isDate(std::string_view s) { return ParseDate(s).has_value(); }

// Ids of one kind must be present and distinct.
template <class L, class F>
bool uniqueIDs(const L& list, F&& id) {
  // An empty list passes, since no id in it is missing or repeated. Checking this before any SQL
  // runs means such a record is turned down without opening a savepoint.
  std::set<std::string> seen;
  for (const auto& x : list) {
    const std::string& v = id(x);
    if (blank(v) || !seen.insert(v).second) return false;
  }
  return true;
}

// Tells a broken constraint from other database failures by the text SQLite puts in its message.
// It therefore depends on that text surviving the Wrap calls between the failed statement and
// savepointed.
bool isConstraintError(const Error& e) { return e.message().find("constraint failed") != std::string::npos; }

// Writes one sale with its lines, modifiers, payments, charges, discounts, links and tax bands.
// True means the sale was written, false that the stored copy is already as new. An error can come
// after some rows are in, so the caller must be able to undo a half-written sale, which
// savepointed does.
Result<bool> upsertMirrorSale(const Context& ctx, db::Tx& tx, std::string_view epoch, int64_t seq,
                              const MirrorSale& s, const std::string& received) {
  std::optional<int64_t> have_seq;
  std::string have_epoch;
  // No row is the normal case for a new sale and leaves have_seq empty; other read errors stop
  // here.
  if (auto st = tx.QueryRow(ctx, "SELECT src_seq, epoch FROM mirror_sales WHERE id = ?", s.ID).Scan(have_seq, have_epoch);
      !st && !Is(st.error(), db::ErrNoRows)) {
    return Fail(Wrap(st.error(), fmt::format("mirror sale {}: read", s.ID)));
  }
  if (have_seq) {
    // Sequence numbers are compared only inside one epoch. With seq 7 stored under the same epoch,
    // an incoming 7 or 5 is skipped and 8 replaces it; under another epoch even 3 replaces it.
    if (have_epoch == epoch && *have_seq >= seq) return false;
    // The sale is replaced by delete and insert rather than updated in place, because its child
    // rows are written afresh from the record below and may differ in number from the earlier
    // ones.
    if (auto r = tx.Exec(ctx, "DELETE FROM mirror_sales WHERE id = ?", s.ID); !r) {
      return Fail(Wrap(r.error(), fmt::format("mirror sale {}: replace", s.ID)));
    }
  }
  auto r = tx.Exec(ctx,
                   "INSERT INTO mirror_sales (id, src_seq, epoch, origin_till_id, origin_till_name, receipt_no, "
                   "display_no, status, sale_type, tender_type, order_type, register_id, cashier_id, customer_id, "
                   "table_id, currency, subtotal, discount_total, tax_total, total, rounding, service_charge_amount, "
                   "service_charge_tax_basis_bp, voucher_issue_total, note, offline, created_at, completed_at, "
                   "voided_at, local_date, voided_local_date, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                   "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   s.ID, seq, epoch, s.OriginTillID, s.OriginTillName, s.ReceiptNo, s.DisplayNo, s.Status, s.SaleType,
                   s.TenderType, s.OrderType, s.RegisterID, s.CashierID, s.CustomerID, s.TableID, s.Currency,
                   s.Subtotal, s.DiscountTotal, s.TaxTotal, s.Total, s.Rounding, s.ServiceChargeAmount,
                   s.ServiceChargeTaxBasisBP, s.VoucherIssueTotal, s.Note, s.Offline, s.CreatedAt, s.CompletedAt,
                   s.VoidedAt, s.LocalDate, s.VoidedLocalDate, received);
  if (!r) return Fail(Wrap(r.error(), fmt::format("mirror sale {}: insert", s.ID)));
  // The sale row goes in before its lines, and each line before its modifiers, so that a row is
  // present before others refer to it by id.
  for (const auto& l : s.Lines) {
    auto lr = tx.Exec(ctx,
                      "INSERT INTO mirror_sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, "
                      "sku_snapshot, barcode_snapshot, quantity, unit_price, line_discount, tax_rate_bp, tax_amount, "
                      "total_before_tax, total_after_tax, order_type, refund_of_line_id) VALUES (?, ?, ?, ?, ?, ?, ?, "
                      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      l.ID, s.ID, l.LineNo, l.ItemID, l.VariantID, l.NameSnapshot, l.SKUSnapshot, l.BarcodeSnapshot,
                      l.Quantity, l.UnitPrice, l.LineDiscount, l.TaxRateBP, l.TaxAmount, l.TotalBeforeTax,
                      l.TotalAfterTax, l.OrderType, l.RefundOfLineID);
    if (!lr) return Fail(Wrap(lr.error(), fmt::format("mirror sale {}: line {}", s.ID, l.ID)));
    for (const auto& m : l.Modifiers) {
      auto mr = tx.Exec(ctx,
                        "INSERT INTO mirror_sale_line_modifiers (id, sale_line_id, group_id, option_id, "
                        "group_name_snapshot, option_name_snapshot, price_delta_minor) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        m.ID, l.ID, m.GroupID, m.OptionID, m.GroupNameSnapshot, m.OptionNameSnapshot,
                        m.PriceDeltaMinor);
      if (!mr) return Fail(Wrap(mr.error(), fmt::format("mirror sale {}: modifier {}", s.ID, m.ID)));
    }
  }
  for (const auto& p : s.Payments) {
    // An empty tip recipient is stored as "employee"; other values are kept as sent.
    auto pr = tx.Exec(ctx,
                      "INSERT INTO mirror_payments (id, sale_id, method_id, amount, currency, change_given, "
                      "tip_amount, tip_recipient, paid_at, local_date, voucher_id, reference, masked_pan, auth_code, "
                      "terminal_id, trace_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      p.ID, s.ID, p.MethodID, p.Amount, p.Currency, p.ChangeGiven, p.TipAmount,
                      p.TipRecipient.empty() ? std::string("employee") : p.TipRecipient, p.PaidAt, p.LocalDate,
                      p.VoucherID, p.Reference, p.MaskedPAN, p.AuthCode, p.TerminalID, p.TraceID);
    if (!pr) return Fail(Wrap(pr.error(), fmt::format("mirror sale {}: payment {}", s.ID, p.ID)));
  }
  for (const auto& c : s.Charges) {
    auto cr = tx.Exec(ctx,
                      "INSERT INTO mirror_sale_charges (sale_id, seq, key, label, amount_minor, tax_basis_bp, base) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)",
                      s.ID, c.Seq, c.Key, c.Label, c.AmountMinor, c.TaxBasisBP, c.Base);
    if (!cr) return Fail(Wrap(cr.error(), fmt::format("mirror sale {}: charge {}", s.ID, c.Seq)));
  }
  for (const auto& d : s.Discounts) {
    auto dr = tx.Exec(ctx,
                      "INSERT INTO mirror_sale_discounts (id, sale_id, line_id, type, value, amount, reason) VALUES "
                      "(?, ?, ?, ?, ?, ?, ?)",
                      d.ID, s.ID, d.LineID, d.Type, d.Value, d.Amount, d.Reason);
    if (!dr) return Fail(Wrap(dr.error(), fmt::format("mirror sale {}: discount {}", s.ID, d.ID)));
  }
  for (const auto& l : s.Links) {
    auto kr = tx.Exec(ctx, "INSERT INTO mirror_sale_links (id, sale_id, original_sale_id, reason) VALUES (?, ?, ?, ?)",
                      l.ID, s.ID, l.OriginalSaleID, l.Reason);
    if (!kr) return Fail(Wrap(kr.error(), fmt::format("mirror sale {}: link {}", s.ID, l.ID)));
  }
  for (const auto& b : s.TaxBands) {
    auto br = tx.Exec(ctx,
                      "INSERT INTO mirror_sale_tax_bands (sale_id, rate_bp, net, tax, gross) VALUES (?, ?, ?, ?, ?)",
                      s.ID, b.RateBP, b.Net, b.Tax, b.Gross);
    if (!br) return Fail(Wrap(br.error(), fmt::format("mirror sale {}: tax band {}", s.ID, b.RateBP)));
  }
  return true;
}

// The sale's holds as the main till last sent them, in place of those kept
// before. This till's own are in its own books, which decide them.
Status keepHolds(const Context& ctx, db::Tx& tx, std::string_view sale_id, const MirrorSale* s,
                 std::string_view own_till) {
  if (auto r = tx.Exec(ctx, "DELETE FROM mirror_refund_holds WHERE sale_id = ?", sale_id); !r) {
    return Fail(Wrap(r.error(), fmt::format("mirror sale {}: replace refund holds", sale_id)));
  }
  if (auto r = tx.Exec(ctx, "DELETE FROM mirror_void_holds WHERE sale_id = ?", sale_id); !r) {
    return Fail(Wrap(r.error(), fmt::format("mirror sale {}: replace void hold", sale_id)));
  }
  if (!s) return Ok();
  int64_t ord = 0;
  for (const auto& h : s->RefundHolds) {
    // Counted before own holds are passed over, so ord is the position in the list as sent. With
    // holds from till A, this till and till B, the stored values are 1 and 3.
    ++ord;
    if (!own_till.empty() && h.TillID == own_till) continue;
    // A hold id already stored, under this sale or another, is taken over by this one rather than
    // failing. The wire helper takes a list, so the hold is wrapped as a list of one and its first
    // element is dumped as the JSON text.
    auto r = tx.Exec(ctx,
                     "INSERT INTO mirror_refund_holds (id, sale_id, till_id, ord, hold_json) VALUES (?, ?, ?, ?, ?) "
                     "ON CONFLICT (id) DO UPDATE SET sale_id = excluded.sale_id, till_id = excluded.till_id, ord = "
                     "excluded.ord, hold_json = excluded.hold_json",
                     h.ID, sale_id, h.TillID, ord, sales::RefundHoldsWire({h}).at(0).dump());
    if (!r) return Fail(Wrap(r.error(), fmt::format("mirror sale {}: refund hold {}", sale_id, h.ID)));
  }
  // With no own till id configured, the void hold is kept whichever till it names.
  if (s->VoidHold && (own_till.empty() || s->VoidHold->TillID != own_till)) {
    auto r = tx.Exec(ctx, "INSERT INTO mirror_void_holds (sale_id, till_id, created_at) VALUES (?, ?, ?)", sale_id,
                     s->VoidHold->TillID, s->VoidHold->CreatedAt);
    if (!r) return Fail(Wrap(r.error(), fmt::format("mirror sale {}: void hold", sale_id)));
  }
  return Ok();
}

// A close is a single row keyed by origin till, kind and period, so it can be updated in place.
// The WHERE on the update applies the same rule as for sales: a row of the same epoch changes only
// for a higher sequence number, while a different epoch always overwrites.
Result<bool> upsertMirrorClose(const Context& ctx, db::Tx& tx, std::string_view epoch, int64_t seq,
                               const MirrorClose& c, const std::string& received) {
  auto r = tx.Exec(ctx,
                   "INSERT INTO mirror_closes (origin_till_id, kind, period, src_id, origin_till_name, z_number, "
                   "prev_z_number, prev_closed_at, first_receipt, last_receipt, content_json, created_at, src_seq, "
                   "epoch, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                   "ON CONFLICT (origin_till_id, kind, period) DO UPDATE SET src_id = excluded.src_id, "
                   "origin_till_name = excluded.origin_till_name, z_number = excluded.z_number, prev_z_number = "
                   "excluded.prev_z_number, prev_closed_at = excluded.prev_closed_at, first_receipt = "
                   "excluded.first_receipt, last_receipt = excluded.last_receipt, content_json = "
                   "excluded.content_json, created_at = excluded.created_at, src_seq = excluded.src_seq, epoch = "
                   "excluded.epoch, received_at = excluded.received_at WHERE mirror_closes.epoch <> excluded.epoch "
                   "OR mirror_closes.src_seq < excluded.src_seq",
                   c.OriginTillID, c.Kind, c.Period, c.ID, c.OriginTillName, c.ZNumber, c.PrevZNumber,
                   c.PrevClosedAt, c.FirstReceipt, c.LastReceipt, c.ContentJSON, c.CreatedAt, seq, epoch, received);
  if (!r) return Fail(Wrap(r.error(), fmt::format("mirror close {}", c.ID)));
  // When the WHERE clause turns the update down, no row is affected and the result is false, which
  // the caller counts as skipped. A first insert or a real update gives true.
  return r->rows_affected > 0;
}

// One record in its own savepoint: a constraint it breaks costs only itself.
Status savepointed(const Context& ctx, db::Tx& tx, ApplyCounts& n, const std::function<Result<bool>()>& fn) {
  if (auto r = tx.Exec(ctx, "SAVEPOINT mirror_record"); !r) return Fail(Wrap(r.error(), "sales mirror apply: savepoint"));
  auto changed = fn();
  if (!changed) {
    // ROLLBACK TO undoes the record's rows but leaves the savepoint open, so the RELEASE after it
    // is needed to close it before the next record opens one with the same name.
    if (auto r = tx.Exec(ctx, "ROLLBACK TO mirror_record"); !r) {
      return Fail(Wrap(r.error(), "sales mirror apply: rollback record"));
    }
    if (auto r = tx.Exec(ctx, "RELEASE mirror_record"); !r) {
      return Fail(Wrap(r.error(), "sales mirror apply: release record"));
    }
    // Checked only after the savepoint is undone and closed, so the transaction is in a known
    // state whether the page goes on or stops.
    if (!isConstraintError(changed.error())) return Fail(changed.error());
    ++n.Rejected;
    return Ok();
  }
  if (auto r = tx.Exec(ctx, "RELEASE mirror_record"); !r) {
    return Fail(Wrap(r.error(), "sales mirror apply: release record"));
  }
  // The conditional picks the counter itself, not a copy, so the increment lands in n.
  ++(*changed ? n.Applied : n.Skipped);
  return Ok();
}

// Sorts each record into one outcome, so when this returns Ok the three counters add up to the
// number of records. The accept function supplies the sequence rule, which is the only check that
// differs between feed pages and state pages. The caller owns the transaction and must commit it.
Status applyMirrorRecords(const Context& ctx, db::Tx& tx, std::string_view epoch,
                          const std::vector<MirrorRecord>& records, const std::function<bool(int64_t)>& accept,
                          const MirrorApplyOptions& opt, ApplyCounts& n) {
  // Taken once from the options and cut to whole seconds, so the rows written from one page share
  // the same received_at.
  std::string received = FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(opt.ApplyTime));
  for (const auto& rec : records) {
    if (!accept(rec.Seq)) {
      ++n.Rejected;
    } else if (rec.Gone) {
      // A Gone sale loses its stored holds, but its row in mirror_sales is left in place, hence
      // the count as skipped.
      if (rec.Op == "sale" && !rec.ID.empty()) {
        if (auto st = keepHolds(ctx, tx, rec.ID, nullptr, opt.OwnTillID); !st) return st;
      }
      ++n.Skipped;
    } else if (rec.Op == "sale") {
      if (!rec.Sale || !validMirrorSale(*rec.Sale)) {
        ++n.Rejected;
        continue;
      }
      const MirrorSale& s = *rec.Sale;
      // The dates are compared as text, which gives calendar order as long as they are written
      // year first: "2024-02-28" falls before a window starting "2024-03-01", and a sale dated on
      // the start day itself is inside. An empty WindowStart turns the limit off.
      bool before_window = !opt.WindowStart.empty() && !s.LocalDate.empty() && s.LocalDate < opt.WindowStart;
      bool own = !opt.OwnTillID.empty() && s.OriginTillID == opt.OwnTillID;
      if (own && opt.OwnWhole) {
        // A sale of this till's that its books lack (made after the backup
        // they were restored from): the copy keeps what the main till holds.
        int64_t held = 0;
        if (auto st = tx.QueryRow(ctx, "SELECT COUNT(*) FROM sales WHERE id = ?", s.ID).Scan(held); !st) {
          return Fail(Wrap(st.error(), fmt::format("sales mirror apply: own sale {} in the books", s.ID)));
        }
        // With a count of 0 the sale stops being treated as own, so it goes on to the window check
        // and, if inside, is stored like another till's sale.
        own = held > 0;
      }
      if (own) {
        // For an own sale that is in this till's books, only its completion time and date are kept
        // here, not its contents. A sale with no completion time leaves no arrival row, and a
        // later copy of the same sale overwrites the earlier times.
        if (!before_window && s.CompletedAt && !s.CompletedAt->empty()) {
          auto r = tx.Exec(ctx,
                           "INSERT INTO mirror_sale_arrivals (id, completed_at, local_date) VALUES (?, ?, ?) ON "
                           "CONFLICT (id) DO UPDATE SET completed_at = excluded.completed_at, local_date = "
                           "excluded.local_date",
                           s.ID, *s.CompletedAt, s.LocalDate);
          if (!r) return Fail(Wrap(r.error(), fmt::format("sales mirror apply: keep own sale {} arrival", s.ID)));
        }
        if (!before_window) {
          // Other tills may hold an own sale too, so their holds are still recorded; keepHolds
          // leaves out the ones placed by this till.
          if (auto st = keepHolds(ctx, tx, s.ID, &s, opt.OwnTillID); !st) return st;
        }
        ++n.Skipped;
      } else if (before_window) {
        ++n.Skipped;
      } else if (auto st = savepointed(ctx, tx, n,
                                       [&]() -> Result<bool> {
                                         auto stored = upsertMirrorSale(ctx, tx, epoch, rec.Seq, s, received);
                                         // A stale copy returns here before the holds are touched,
                                         // so an older record can't replace holds that came with a
                                         // newer one.
                                         if (!stored || !*stored) return stored;
                                         // Holds share the sale's savepoint: if one breaks a
                                         // constraint, the sale written just before it is undone
                                         // as well and the record counts once, as rejected.
                                         if (auto held = keepHolds(ctx, tx, s.ID, &s, opt.OwnTillID); !held) {
                                           return Fail(held.error());
                                         }
                                         return true;
                                       });
                 !st) {
        return st;
      }
    } else if (rec.Op == "close") {
      if (!rec.Close || !validMirrorClose(*rec.Close)) {
        ++n.Rejected;
      } else if (!opt.OwnTillID.empty() && rec.Close->OriginTillID == opt.OwnTillID) {
        ++n.Skipped;
      } else if (auto st = savepointed(ctx, tx, n,
                                       [&] { return upsertMirrorClose(ctx, tx, epoch, rec.Seq, *rec.Close, received); });
                 !st) {
        return st;
      }
    } else {
      ++n.Rejected;
    }
  }
  return Ok();
}

// The keys every apply writes beside its own.
std::map<std::string, std::string> commonState(const MirrorState& was, std::string_view main_till_id,
                                               const ApplyCounts& n, const MirrorApplyOptions& opt) {
  std::map<std::string, std::string> kv{
      {"last_apply_at", FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(opt.ApplyTime))}};
  if (!main_till_id.empty()) kv["main_till_id"] = main_till_id;
  // The stored figure is a running total across pages: 3 before and 2 rejected now writes "5".
  // With none rejected the key is left alone.
  if (n.Rejected > 0) kv["rejected"] = std::to_string(was.Rejected + n.Rejected);
  return kv;
}

}  // namespace

// Checks what can be judged from the record alone, before any database work. Empty lists of lines,
// payments, charges and the rest are accepted; only the entries present are checked.
bool validMirrorSale(const MirrorSale& s) {
  if (blank(s.ID) || s.ReceiptNo.empty() || s.CreatedAt.empty() || s.Currency.empty()) return false;
  if (s.Status != "completed" && s.Status != "voided") return false;
  if (!isDate(s.LocalDate)) return false;
  if (!uniqueIDs(s.Lines, [](const MirrorSaleLine& l) -> const std::string& { return l.ID; })) return false;
  // Modifier ids must differ across the whole sale, not just within a line, so the modifiers of
  // all lines are gathered into one list first.
  std::vector<MirrorLineModifier> mods;
  for (const auto& l : s.Lines) mods.insert(mods.end(), l.Modifiers.begin(), l.Modifiers.end());
  if (!uniqueIDs(mods, [](const MirrorLineModifier& m) -> const std::string& { return m.ID; })) return false;
  for (const auto& p : s.Payments) {
    if (p.MethodID.empty()) return false;
  }
  if (!uniqueIDs(s.Payments, [](const MirrorPayment& p) -> const std::string& { return p.ID; })) return false;
  // Charges have no id of their own; within a sale they are told apart by Seq, so a repeated one
  // fails the sale.
  std::set<int64_t> seqs;
  for (const auto& c : s.Charges) {
    if (!seqs.insert(c.Seq).second) return false;
  }
  if (!uniqueIDs(s.Discounts, [](const MirrorSaleDiscount& d) -> const std::string& { return d.ID; })) return false;
  // Tax bands are likewise told apart by rate: two bands at the same rate fail the sale, even if
  // their amounts differ.
  std::set<int64_t> rates;
  for (const auto& b : s.TaxBands) {
    if (!rates.insert(b.RateBP).second) return false;
  }
  for (const auto& l : s.Links) {
    if (l.OriginalSaleID.empty()) return false;
  }
  return uniqueIDs(s.Links, [](const MirrorSaleLink& l) -> const std::string& { return l.ID; });
}

// Looks only for missing text. The origin till is not checked, although it is part of the key the
// close is stored under.
bool validMirrorClose(const MirrorClose& c) {
  return !c.ID.empty() && !c.Kind.empty() && !c.Period.empty() && !c.CreatedAt.empty();
}

// Takes a plain querier so it can run on the database or inside an open transaction. The apply
// methods use the second form, so the position they check and the one they write belong to the
// same transaction. Keys not listed here are ignored, and a key with no row leaves the field at
// its default.
Result<MirrorState> readMirrorState(const Context& ctx, db::Querier& q) {
  auto rows = q.Query(ctx, "SELECT key, value FROM mirror_state");
  if (!rows) return Fail(Wrap(rows.error(), "read mirror state"));
  MirrorState s;
  while (rows->Next()) {
    std::string k, v;
    if (auto st = rows->Scan(k, v); !st) return Fail(Wrap(st.error(), "scan mirror state"));
    if (k == "epoch") s.Epoch = v;
    else if (k == "cursor") s.Cursor = parseInt(v);
    else if (k == "horizon") s.Horizon = parseInt(v);
    else if (k == "main_till_id") s.MainTillID = v;
    else if (k == "last_apply_at") s.LastApplyAt = v;
    else if (k == "rejected") s.Rejected = parseInt(v);
    else if (k == "paused_reason") s.PausedReason = v;
    else if (k == "resync_epoch") s.ResyncEpoch = v;
    else if (k == "resync_resume_seq") s.ResyncResumeSeq = parseInt(v);
    else if (k == "resync_cursor") s.ResyncCursor = v;
  }
  // Next also returns false when reading breaks off, so this check keeps a partly read state from
  // being taken for a complete one.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return s;
}

// Inserts or overwrites just the keys given. It opens no transaction of its own, so a caller that
// needs the keys to change together with other data must pass one in.
Status putMirrorState(const Context& ctx, db::Querier& q, const std::map<std::string, std::string>& kv) {
  for (const auto& [k, v] : kv) {
    auto r = q.Exec(ctx, "INSERT INTO mirror_state (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = "
                         "excluded.value",
                    k, v);
    if (!r) return Fail(Wrap(r.error(), fmt::format("write mirror state {}", k)));
  }
  return Ok();
}

Result<MirrorState> SalesMirrorRepo::State(const Context& ctx) const { return readMirrorState(ctx, *db_); }

// Only stores the text. Nothing in the apply methods looks at it, so a pause has to be honoured by
// whoever fetches the pages.
Status SalesMirrorRepo::SetPaused(const Context& ctx, std::string_view reason) const {
  return putMirrorState(ctx, *db_, {{"paused_reason", std::string(reason)}});
}

// Records the epoch to copy and clears the progress of an earlier copy. The live epoch and cursor
// are not touched, so feed pages that match them are still accepted until the last state page
// switches over.
Status SalesMirrorRepo::StartResync(const Context& ctx, std::string_view epoch) const {
  if (blank(epoch)) return Fail(Error("sales mirror: re-sync without an epoch"));
  return putMirrorState(ctx, *db_, {{"resync_resume_seq", "0"}, {"resync_cursor", ""}, {"resync_epoch", std::string(epoch)}});
}

// Applies the records numbered above from, up to and including to. With a range of 10 to 12,
// records 11 and 12 are taken, a record numbered 10 is rejected, and the cursor becomes 12. Equal
// bounds are allowed: no record can then qualify, but the horizon and apply time are still
// written.
Result<ApplyCounts> SalesMirrorRepo::ApplyFeedPage(const Context& ctx, std::string_view epoch,
                                                   std::string_view main_till_id, int64_t from, int64_t to,
                                                   int64_t horizon, const std::vector<MirrorRecord>& records,
                                                   const MirrorApplyOptions& opt) const {
  if (from > to) return Fail(Errorf("sales mirror: bad range ({}, {}]", from, to));
  auto tx = db_->Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "sales mirror apply: begin"));
  auto was = readMirrorState(ctx, *tx);
  if (!was) return Fail(was.error());
  // The stored epoch stays empty until a state copy has finished, so feed pages are refused before
  // that. Sending a page again after it was committed also fails here, because the cursor has
  // moved on from its start.
  if (was->Epoch.empty() || was->Epoch != epoch || was->Cursor != from) return Fail(ErrMirrorCursorMismatch);
  ApplyCounts n;
  if (auto st = applyMirrorRecords(ctx, *tx, epoch, records, [&](int64_t s) { return s > from && s <= to; }, opt, n);
      !st) {
    return Fail(st.error());
  }
  auto kv = commonState(*was, main_till_id, n, opt);
  // The cursor moves to the end of the range even when records in it were rejected or the list had
  // gaps, so the next page starts after them.
  kv["cursor"] = std::to_string(to);
  kv["horizon"] = std::to_string(horizon);
  if (auto st = putMirrorState(ctx, *tx, kv); !st) return Fail(st.error());
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "sales mirror apply: commit"));
  return n;
}

// Applies one page of the full copy. Resume seq is the feed position the copy stands for, so
// records carrying another number are rejected, and the kept ones are stored under the page's
// epoch with that number.
Result<ApplyCounts> SalesMirrorRepo::ApplyStatePage(const Context& ctx, std::string_view request_cursor,
                                                    const MirrorStatePage& page) const {
  if (page.Epoch.empty()) return Fail(Error("sales mirror: state page without an epoch"));
  auto tx = db_->Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "sales mirror state apply: begin"));
  auto was = readMirrorState(ctx, *tx);
  if (!was) return Fail(was.error());
  // An empty request cursor means the first page, which may begin a copy whatever progress is
  // stored. A later page must match the saved epoch, resume seq and cursor, so pages of two
  // different copies can't be mixed.
  if (!request_cursor.empty() && (was->ResyncEpoch != page.Epoch || was->ResyncResumeSeq != page.ResumeSeq ||
                                  was->ResyncCursor != request_cursor)) {
    return Fail(ErrMirrorCursorMismatch);
  }
  ApplyCounts n;
  if (auto st = applyMirrorRecords(ctx, *tx, page.Epoch, page.Records,
                                   [&](int64_t s) { return s == page.ResumeSeq; }, page.Options, n);
      !st) {
    return Fail(st.error());
  }
  auto kv = commonState(*was, page.MainTillID, n, page.Options);
  // While more pages follow, only the progress keys change. Saving the next cursor lets an
  // interrupted copy go on from the last committed page.
  if (page.More) {
    kv["resync_epoch"] = page.Epoch;
    kv["resync_resume_seq"] = std::to_string(page.ResumeSeq);
    kv["resync_cursor"] = page.NextCursor;
  } else {
    // The last page makes the copied epoch live and starts the feed at the resume seq: with 40,
    // the next feed page must start from 40 and brings record 41 onward. The progress keys are
    // cleared in the same transaction, so a finished copy can't be continued.
    kv["epoch"] = page.Epoch;
    kv["cursor"] = std::to_string(page.ResumeSeq);
    kv["resync_resume_seq"] = "0";
    kv["resync_epoch"] = "";
    kv["resync_cursor"] = "";
  }
  if (auto st = putMirrorState(ctx, *tx, kv); !st) return Fail(st.error());
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "sales mirror state apply: commit"));
  return n;
}

}  // namespace cv::salesmirror
