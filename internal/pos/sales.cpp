// CompleteSale: the checks, the sale's own totals and the one transaction
// that writes it.
#include "internal/pos/sales.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/identity/auth_repo.h"
#include "internal/logging/logger.h"
#include "internal/money/amount_bound.h"
#include "internal/pos/pooled_list.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/returns.h"
#include "internal/pos/sale_bands.h"
#include "internal/pos/sales_testing.h"
#include "internal/pos/tax.h"
#include "internal/pos/voucher_ledger.h"
#include "internal/sales/payment_methods_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/refund_legs_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/stock/stock_repo.h"

namespace cv::pos {

// The checks below put these four errors in the cause list of a longer error that names the
// payment's position, so a caller can test for the kind of refusal with Is instead of comparing
// message text.
const Error ErrDuplicateVoucherPayment("the same voucher cannot be redeemed twice in one sale");
const Error ErrVoucherRedemptionExceedsDue("voucher redemption exceeds the amount the sale still needs");
const Error ErrInvalidPayment("invalid payment");
const Error ErrVoucherIDNotVoucherPayment("voucher_id requires the voucher payment method");

namespace {

// When every order number of the till's block is on an open order, two
// orders now share one; the shop hears of it once per run, not per sale.
Result<std::string> drawDisplayNo(const Context& ctx, db::Querier& tx) {
  auto d = sales::SalesRepo().DrawDisplayNo(ctx, tx);
  if (!d) return Fail(d.error());
  // A function-local static gives the whole process one flag, and call_once lets a single thread
  // log even when several sales draw a reused number at the same moment.
  static std::once_flag warned;
  if (d->ReusedHeld) {
    std::call_once(warned, [&] {
      logging::L().Warnf("order numbers: all {} numbers of this till's block are on open orders; reusing the oldest ({})",
                         d->BlockSize, d->Number);
    });
  }
  return std::move(d->Number);
}

// Counts every run of the transaction in CompleteSale, the first one included, before it gives up
// on finding a free receipt number.
constexpr int kReceiptAttempts = 5;
constexpr size_t kMaxVoucherIDBytes = 64;
constexpr int kMaskedPANDigits = 4;
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// The attempt failed on the receipt number it drew itself; never leaves
// CompleteSale.
const Error errReceiptConflictRetry("receipt_conflict_retry");

// The seams tests replace; the defaults are the books' own operations.
struct completionSeams {
  // Guards the three functions below: currentSeams copies them and setCompletionSeamsForTest
  // replaces them, both while holding it. An empty function means the default, which saleWriter
  // picks at the moment of the call.
  std::mutex mu;
  ReceiptAllocator receipt;
  ReceiptAllocator display;
  CompletionFault fault;
};

// The one shared object, built on first use; C++ makes that first construction thread-safe. Its
// members may be touched only with mu held.
completionSeams& seams() {
  static completionSeams s;
  return s;
}

// The same three functions without the mutex, so a sale can hold its own copy and call them with
// no lock taken.
struct seamsInUse {
  ReceiptAllocator receipt;
  ReceiptAllocator display;
  CompletionFault fault;
};

// Copies under the lock. CompleteSale does this once and uses the copy for all its attempts, so
// replacing the seams during a sale doesn't change that sale halfway.
seamsInUse currentSeams() {
  auto& s = seams();
  std::lock_guard lk(s.mu);
  return {s.receipt, s.display, s.fault};
}

// An empty number passes, so callers deal with absence themselves: prepare draws a number first,
// and netPayments asks only about payments that carry one.
Status checkVoucherNumber(std::string_view id) {
  if (id.size() > kMaxVoucherIDBytes) return Fail(Error("voucher id must be at most 64 characters"));
  // Reading the bytes as unsigned keeps those of a non-ASCII UTF-8 character, which are 128 and
  // above, from comparing as negative and being refused as control characters. 127 is DEL.
  for (unsigned char c : id) {
    if (c < 32 || c == 127) return Fail(Error("voucher id contains control characters"));
  }
  return Ok();
}

// Puts the kind of entry and its position before the cause's text, as in "voucher issue 2: voucher
// id contains control characters", and keeps the cause itself in the chain so that it can still be
// matched.
Error wrapAt(std::string_view what, int pos, const Error& cause) {
  return Errorw(fmt::format("{} {}: {}", what, pos, cause.message()), {cause});
}

// Makes " Voucher " and "voucher" the same payment method, both where netPayments tests for a
// voucher and where deriveTenderType compares the legs.
std::string lowerTrim(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

// Recognises the conflict by its text: the message must contain receipt_no exactly as written and
// the word unique in either case. A uniqueness failure that doesn't mention receipt_no is
// therefore not retried but ends the sale.
bool isReceiptConflictErr(const Error& e) {
  const std::string& m = e.message();
  return m.find("receipt_no") != std::string::npos && ToLowerASCII(m).find("unique") != std::string::npos;
}

// Exactly one of item and variant must be set, so callers that accept both have to clear ItemID
// first, as prepare and CheckPaymentCoverage do. A unit price of zero is allowed, a quantity of
// zero is not.
Status validateLine(const SaleLineInput& l) {
  if (l.ItemID.empty() && l.VariantID.empty()) return Fail(Error("line requires item_id or variant_id"));
  if (!l.ItemID.empty() && !l.VariantID.empty()) return Fail(Error("line cannot have both item_id and variant_id"));
  if (!(l.Qty > 0)) return Fail(Error("quantity must be > 0"));
  if (l.UnitPrice.IsNegative()) return Fail(Error("unit price must be >= 0"));
  if (l.LocationID.empty()) return Fail(Error("location_id is required"));
  return Ok();
}

// A line's gross, net and tax as the totals and the stored line share them.
struct lineAmounts {
  // net is gross less the line's own discount. The discount on the whole sale is not in it, since
  // that is taken from the tax bands and the total.
  Money gross, net;
  TaxAndTotal tax;
};

// gross: what the line costs at the shelf where it is not its unit price
// times its quantity (a return's part, SaleTotals::LineGross).
lineAmounts amountsOf(const SaleLineInput& l, bool inclusive, std::optional<Money> gross = std::nullopt) {
  // Three at 250 with 50 off give a gross of 750 and a net of 700, and the tax is worked out on
  // the 700. A given gross replaces only the 750; the discount and the tax still follow from it.
  // Pricing and the stored rows both come through here, which keeps a line's stored tax in step
  // with the totals.
  lineAmounts a;
  a.gross = gross ? *gross : l.UnitPrice.MulQty(l.Qty);
  a.net = a.gross.Sub(l.LineDiscount);
  a.tax = ComputeTaxBasisPoints(a.net, l.TaxRateBasisPoints, inclusive);
  return a;
}

// The key a takeaway line of the refunded sale leaves for its return lines.
std::string takeawayKey(std::string_view item_id, std::string_view variant_id, int64_t unit_price) {
  // A variant is keyed without its item, because a request line may still name both at this point:
  // prepare clears the item id only after the order types are settled. Variant v7 at 250 gives
  // "|v7|250", while item i3 at 250 gives "i3||250".
  if (!variant_id.empty()) return fmt::format("|{}|{}", variant_id, unit_price);
  return fmt::format("{}|{}|{}", item_id, variant_id, unit_price);
}

void applyOrderTypes(const Context& ctx, db::DB& db, SaleInput& in) {
  // The takeaway marks come from one of three places, tried in turn: the lines themselves, the
  // order's own type when no line is marked, and the refunded sale when a return has neither. The
  // order's type is then rebuilt from the lines.
  bool any = false;
  for (auto& l : in.Lines) {
    l.OrderType = std::string(NormalizeOrderType(l.OrderType));
    any = any || l.OrderType == kTakeaway;
  }
  // The order's type spreads to the lines only when none of them is marked. One marked line out of
  // three stays the only one, even if the order as a whole says takeaway.
  if (!any && in.OrderType == kTakeaway) {
    for (auto& l : in.Lines) l.OrderType = std::string(kTakeaway);
  } else if (!any && in.SaleType == "return" && !in.OriginalSaleID.empty()) {
    // A return is eaten where the sale was: its lines follow the refunded
    // sale's takeaway lines of the same goods and price. Unreadable history
    // leaves them eat-in.
    if (auto stored = sales::SaleDetailRepo().ListSaleLineSnapshots(ctx, db, in.OriginalSaleID)) {
      std::set<std::string> keys;
      for (const auto& s : *stored) {
        if (s.OrderType == kTakeaway) keys.insert(takeawayKey(s.ItemID, s.VariantID, s.UnitPrice));
      }
      for (auto& l : in.Lines) {
        // Both sides of the comparison use the price in minor units. A return line whose unit
        // price differs from the stored one finds no key and stays eat-in.
        if (keys.count(takeawayKey(l.ItemID, l.VariantID, l.UnitPrice.Minor()))) l.OrderType = std::string(kTakeaway);
      }
    }
  }
  // With three lines, no takeaway line clears the order's type, three make it "takeaway" and one
  // or two make it "mixed". A sale that only issues vouchers has no lines and so ends with an
  // empty type.
  size_t takeaway = 0;
  for (const auto& l : in.Lines) takeaway += l.OrderType == kTakeaway;
  if (takeaway == 0) {
    in.OrderType.clear();
  } else {
    in.OrderType = takeaway == in.Lines.size() ? "takeaway" : "mixed";
  }
}

// Every leg pays in the sale's currency: an amount in another one is no
// amount of this bill.
Status checkLegCurrencies(const std::vector<PaymentInput>& payments, std::string_view currency) {
  // An empty currency passes, because the payment is later stored with the sale's own. The
  // comparison is exact, so "gbp" is refused on a "GBP" sale.
  for (size_t i = 0; i < payments.size(); ++i) {
    const auto& c = payments[i].Currency;
    if (!c.empty() && c != currency) {
      return Fail(Errorf("payment {} currency {} is not the sale's currency {}", i + 1, Quote(c), Quote(currency)));
    }
  }
  return Ok();
}

// The checks of CompleteSale before any database work, in their order; the
// input is normalised in place.
Status prepare(const Context& ctx, db::DB& db, SaleInput& in) {
  // A sale may consist of voucher issues alone. The order of the steps below matters: voucher
  // issues get their final numbers before payments are matched against them, and the currency gets
  // its default before the legs are held to it.
  if (in.Lines.empty() && in.VoucherIssues.empty()) {
    return Fail(Error("sale requires at least one line or voucher issue"));
  }
  if (in.SaleType.empty()) in.SaleType = "sale";
  if (in.SaleType != "sale" && in.SaleType != "return") return Fail(Errorf("invalid sale type {}", Quote(in.SaleType)));
  if (in.SaleType == "return") {
    if (!in.VoucherIssues.empty()) return Fail(Error("a return cannot issue vouchers"));
    for (size_t i = 0; i < in.Payments.size(); ++i) {
      // The payments have not been trimmed yet at this point, so the test trims for itself; a
      // voucher id of blanks alone counts as none.
      if (!TrimSpace(in.Payments[i].VoucherID).empty()) {
        return Fail(Errorf("payment {}: a return cannot redeem a tracked voucher", i + 1));
      }
    }
  }
  // The trimmed voucher numbers met so far, new vouchers in issued and top-ups in topped. The
  // payments are matched against both sets further down.
  std::set<std::string> issued, topped;
  for (size_t i = 0; i < in.VoucherIssues.size(); ++i) {
    auto& v = in.VoucherIssues[i];
    int pos = static_cast<int>(i + 1);
    std::string id(TrimSpace(v.VoucherID));
    if (v.TopUp && id.empty()) return Fail(Errorf("voucher issue {}: a top-up needs the voucher number", pos));
    // A top-up must not share its number with an earlier issue or top-up, and an issue must not
    // take a number topped up before it. Issuing A and then topping up A is refused, and so is the
    // reverse order.
    if (!id.empty() && ((v.TopUp && (issued.count(id) || topped.count(id))) || (!v.TopUp && topped.count(id)))) {
      return Fail(Errorf("voucher issue {}: voucher {} is already in this sale", pos, Quote(id)));
    }
    // Top-ups without a number were turned away above, so what gets here is a new voucher.
    // CompleteSale copies the voucher issues back to its caller, which is how the caller learns
    // the number drawn here.
    if (id.empty()) {
      auto drawn = db::NewUUID();
      if (!drawn) return Fail(drawn.error());
      id = std::move(*drawn);
    }
    // Run after the draw, so typed and drawn numbers meet the same rule before either is entered
    // in the sets.
    if (auto st = checkVoucherNumber(id); !st) return Fail(wrapAt("voucher issue", pos, st.error()));
    (v.TopUp ? topped : issued).insert(id);
    v.VoucherID = id;
    v.HolderLabel = std::string(TrimSpace(v.HolderLabel));
  }
  for (size_t i = 0; i < in.Payments.size(); ++i) {
    auto& p = in.Payments[i];
    // Trimmed in place because later steps compare, store and redeem the number as it stands.
    // Without this, " A1" would not match the issued number "A1" on the next line.
    p.VoucherID = std::string(TrimSpace(p.VoucherID));
    if (!p.VoucherID.empty() && (issued.count(p.VoucherID) || topped.count(p.VoucherID))) {
      return Fail(Errorf("payment {}: voucher {} is issued in this same sale and cannot also pay for it", i + 1,
                         Quote(p.VoucherID)));
    }
  }
  if (auto st = DuplicateVoucherPaymentError(in.Payments); !st) return st;
  for (size_t i = 0; i < in.AgeChecks.size(); ++i) {
    const auto& o = in.AgeChecks[i].Outcome;
    // The outcome is later stored word for word, so anything but the two known spellings is
    // stopped before the database is written.
    if (o != kAgeCheckAccepted && o != kAgeCheckRefused) {
      return Fail(Errorf("age verification {}: invalid outcome {}", i + 1, Quote(o)));
    }
  }
  if (in.Currency.empty()) in.Currency = "GBP";
  if (auto st = checkLegCurrencies(in.Payments, in.Currency); !st) return st;
  applyOrderTypes(ctx, db, in);
  for (auto& l : in.Lines) {
    // A variant line is known by its variant alone from here on. Without this, validateLine would
    // refuse a line that came in with both ids; the stock keys and the stored rows also use the
    // ids as left here.
    if (!l.VariantID.empty()) l.ItemID.clear();
  }
  return Ok();
}

// The sale is always recorded under the signed-in user; naming another
// cashier needs that cashier to be a live account and the user to hold the
// right to sell for others.
Status checkCashier(const Context& ctx, db::DB& db, db::Querier& q, const SaleInput& in) {
  if (in.ActorID.empty()) return Fail(Error("actor_id required"));
  // The ordinary case ends here without a query: no other cashier is named, so no further right is
  // needed.
  if (in.CashierID.empty() || in.CashierID == in.ActorID) return Ok();
  identity::AuthRepo auth(db);
  auto cashier = auth.GetUser(ctx, q, in.CashierID);
  if (!cashier) return Fail(Wrap(cashier.error(), "cashier"));
  // The lookup can succeed and still hold no user, which is why the pointer is tested before it is
  // read. An unknown cashier and a deactivated one get the same answer.
  if (!*cashier || !(*cashier)->IsActive) return Fail(Errorf("cashier {} is not an active user", Quote(in.CashierID)));
  auto actor = auth.GetUser(ctx, q, in.ActorID);
  if (!actor) return Fail(Wrap(actor.error(), "actor"));
  if (!*actor || !(*actor)->IsActive) return Fail(Errorf("actor {} is not an active user", Quote(in.ActorID)));
  // The permission is asked for the role on the stored account of the actor, not for anything the
  // sale input says about it.
  auto allowed = auth.HasPermission(ctx, q, (*actor)->Role, kSellForOtherCashierAction);
  if (!allowed) return Fail(Wrap(allowed.error(), "cashier permission"));
  if (!*allowed) {
    return Fail(Errorf("user {} may not record a sale for cashier {}", Quote(in.ActorID), Quote(in.CashierID)));
  }
  return Ok();
}

// What one attempt of the transaction needs beyond the input.
struct attempt {
  // Holds references only, so everything named here must outlive the attempt. CompleteSale builds
  // a fresh one for each run of the transaction over its own local variables.
  const SaleInput& in;
  const SaleTotals& totals;
  const std::string& tender;
  const seamsInUse& seams;
  VoucherLedger& vouchers;
};

// The stock a sale moves: one movement per line of a tracked item, with the
// balances of every line's key as they stand in q where they were read.
struct saleStockMoves {
  // Moves and MoveLines run in parallel: MoveLines[k] is the index of the sale line that Moves[k]
  // belongs to. If the second of three lines is untracked, Moves has two entries and MoveLines is
  // {0, 2}.
  std::vector<stock::StockMovementInput> Moves;
  std::vector<size_t> MoveLines;  // the line of each movement
  stock::StockQuantities OnHand;
  bool Read = false;  // OnHand holds every key's balance
};

// The balances are read only where the sale is checked against them: a shop
// that may sell beyond its stock has each balance moved by its update alone.
Result<saleStockMoves> saleStock(const Context& ctx, db::Querier& q, const SaleInput& in, bool read_balances = true) {
  const bool sale = in.SaleType == "sale";
  // Both lists get one entry per line in line order, repeated goods included, so track[i] below
  // belongs to in.Lines[i].
  std::vector<stock::StockKey> keys;
  std::vector<stock::StockTrackKey> track;
  keys.reserve(in.Lines.size());
  track.reserve(in.Lines.size());
  for (const auto& l : in.Lines) {
    keys.push_back({l.LocationID, l.ItemID, l.VariantID});
    track.push_back({l.ItemID, l.VariantID});
  }
  saleStockMoves out;
  if (read_balances) {
    auto qty = stock::StockRepo().CurrentQtyBatch(ctx, q, keys);
    if (!qty) return Fail(qty.error());
    out.OnHand = std::move(*qty);
    out.Read = true;
  }
  auto untracked = stock::StockRepo().UntrackedByKey(ctx, q, track);
  if (!untracked) return Fail(untracked.error());
  for (size_t i = 0; i < in.Lines.size(); ++i) {
    auto it = untracked->find(track[i]);
    // Only a key found and marked untracked is skipped. A key absent from the answer counts as
    // tracked and gets its movement.
    if (it != untracked->end() && it->second) continue;
    const auto& l = in.Lines[i];
    stock::StockMovementInput m;
    m.ItemID = l.ItemID;
    m.VariantID = l.VariantID;
    m.LocationID = l.LocationID;
    m.Type = in.SaleType;
    // Stock change is signed: two sold give -2, two returned give +2. The movement has no sale
    // line id yet, since the rows get their ids later, in lines.
    m.Quantity = sale ? -l.Qty : l.Qty;
    m.ActorID = in.ActorID;
    out.Moves.push_back(std::move(m));
    out.MoveLines.push_back(i);
  }
  return out;
}

// One attempt's writes in the transaction, in the order the books need
// them; every step's failure rolls the whole sale back.
class saleWriter {
 public:
  saleWriter(const Context& ctx, db::Tx& tx, const attempt& a)
      // Read only now that the transaction holds the write lock: an end-of-day
      // close takes its mark under that lock once the wall clock has passed
      // its bound, so a sale committed after the mark always carries a time
      // in the next window, and one with a time before it is in its snapshot.
      : ctx_(ctx), tx_(tx), a_(a), in_(a.in), now_(FormatRFC3339UTC(clock::Now())) {}

  Status Write() {
    // Some steps leave results for later ones, so the order can't be changed freely: takeStock
    // fills stock_ for lines, numbers fills the two numbers for header, and header sets the sync
    // status that auditRow records. The first failure ends the run, and the transaction around it
    // undoes what was written.
    for (Status (saleWriter::*step)() : {&saleWriter::takeStock, &saleWriter::numbers, &saleWriter::header,
                                         &saleWriter::charges, &saleWriter::taxBands, &saleWriter::ageChecks,
                                         &saleWriter::lines, &saleWriter::vouchers, &saleWriter::payments,
                                         &saleWriter::returnLink, &saleWriter::auditRow}) {
      if (auto st = (this->*step)(); !st) return st;
    }
    return Ok();
  }

 private:
  Status fault(std::string_view step) const {
    // Called after a step's writes with the name of that step, so a test can make the sale fail at
    // exactly that point and look at what the rollback leaves.
    if (a_.seams.fault) return a_.seams.fault(step);
    return Ok();
  }
  static Result<std::string> uuid() { return db::NewOrderedUUID(); }

  // 1-2: stock, read once for the whole sale. Summed per key over the whole
  // sale: two lines of one item never take more together than the shelf holds.
  Status takeStock() {
    // The flag is passed inverted: where negative stock is allowed, no balances are read, OnHand
    // stays empty and Read stays false, and the check below is skipped because it would have
    // nothing to compare with.
    auto stocked = saleStock(ctx_, tx_, in_, !in_.AllowNegativeInventory);
    if (!stocked) return Fail(stocked.error());
    stock_ = std::move(*stocked);
    if (!in_.AllowNegativeInventory) return stock::CheckSaleStock(stock_.Moves, stock_.OnHand);
    return Ok();
  }

  // 3: numbers.
  Status numbers() {
    receipt_ = in_.ReceiptNo;
    // A receipt number in the input is kept as it is. Otherwise the test's allocator is used if
    // one is set, and the repository's series if not; both draw through this transaction. The
    // display number follows the same pattern.
    if (receipt_.empty()) {
      auto r = a_.seams.receipt ? a_.seams.receipt(ctx_, tx_) : sales::SalesRepo().NextReceiptNo(ctx_, tx_);
      if (!r) return Fail(r.error());
      receipt_ = std::move(*r);
    }
    display_ = in_.DisplayNo;
    if (display_.empty()) {
      auto d = a_.seams.display ? a_.seams.display(ctx_, tx_) : drawDisplayNo(ctx_, tx_);
      if (!d) return Fail(d.error());
      display_ = std::move(*d);
    }
    return Ok();
  }

  // 4: the header.
  Status header() {
    sales::InsertSaleParams h;
    h.SaleID = in_.SaleID;
    h.ReceiptNo = receipt_;
    h.SaleType = in_.SaleType;
    h.RegisterID = in_.RegisterID;
    h.CashierID = in_.CashierID;
    h.CustomerID = in_.CustomerID;
    h.Currency = in_.Currency;
    h.Subtotal = a_.totals.Subtotal.Minor();
    h.DiscountTotal = a_.totals.Discount.Minor();
    h.TaxTotal = a_.totals.TaxTotal.Minor();
    h.Total = a_.totals.Total.Minor();
    h.ServiceCharge = a_.totals.ChargesTotal.Minor();
    const auto& charges = storedCharges();
    // The header has room for one tax basis, so it is filled only when there is exactly one
    // charge. With none or several it is 0, and each charge row carries its own basis.
    h.ServiceChargeTaxBasisBP = charges.size() == 1 ? charges.front().TaxBasisBP : 0;
    h.VoucherIssueTotal = a_.totals.VoucherIssueTotal.Minor();
    h.Note = in_.Note;
    // A creation time in the input is kept, while the completion time is the moment of this
    // attempt. A sale rung up earlier and stored now therefore shows both.
    h.CreatedAt = in_.CreatedAt.empty() ? now_ : in_.CreatedAt;
    h.CompletedAt = now_;
    h.TillID = in_.TillID;
    h.TenderType = a_.tender;
    h.OrderType = in_.OrderType;
    h.TableID = in_.TableID;
    h.Offline = in_.Offline;
    // One assignment sets the header's status and keeps it for the audit row, so the two can't
    // differ. An offline sale also gets its next sync attempt set to now, which makes it due at
    // once.
    h.SyncStatus = sync_status_ = in_.Offline ? "queued" : "synced";
    if (in_.Offline) h.SyncNextAttemptAt = now_;
    h.DisplayNo = display_;
    if (auto st = sales::SalesRepo().InsertSale(ctx_, tx_, h); !st) {
      // Only a number drawn in this attempt is worth a retry. A receipt number given in the input
      // would collide again on each run, so that error goes straight back.
      if (in_.ReceiptNo.empty() && isReceiptConflictErr(st.error())) return Fail(errReceiptConflictRetry);
      return st;
    }
    return fault("sale");
  }

  // The charges the sale is stored with: its own, or a return's share of
  // its sale's as the return was priced.
  const std::vector<ChargeInput>& storedCharges() const {
    // If pricing set its own list of charges, it wins even when it is empty: such a return is
    // stored without charges, whatever the input lists.
    return a_.totals.Charges ? *a_.totals.Charges : in_.Charges;
  }

  // 5: charges.
  Status charges() {
    const auto& stored = storedCharges();
    if (stored.empty()) return Ok();
    std::vector<sales::SaleCharge> rows;
    for (const auto& c : stored) rows.push_back({c.Key, c.Label, c.Amount.Minor(), c.TaxBasisBP, c.Base});
    if (auto st = sales::SalesRepo().InsertSaleCharges(ctx_, tx_, in_.SaleID, rows); !st) return st;
    return fault("charges");
  }

  // 5a: the bands the sale was priced with.
  Status taxBands() {
    const auto bands = ToTaxBands(a_.totals.Bands);
    if (auto st = sales::SalesRepo().InsertSaleTaxBands(ctx_, tx_, in_.SaleID, bands); !st) return st;
    return fault("tax_bands");
  }

  // 6: age checks.
  Status ageChecks() {
    for (const auto& c : in_.AgeChecks) {
      // A check may name the cashier who made it; if it doesn't, the sale's cashier is recorded.
      const std::string& cashier = c.CashierID.empty() ? in_.CashierID : c.CashierID;
      if (auto st = sales::SalesRepo().InsertAgeVerification(ctx_, tx_, in_.SaleID, c.ItemID, c.ItemName, c.Outcome,
                                                              cashier, now_);
          !st) {
        return st;
      }
      if (auto st = fault("age_checks"); !st) return st;
    }
    return Ok();
  }

  // 7: one row per line with its modifiers and discount, the sale's own
  // discount first.
  Status lineRows(std::vector<sales::SaleLineRow>& rows, std::vector<sales::SaleLineModifierRow>& mods,
                  std::vector<sales::SaleDiscountRow>& discounts) const {
    rows.reserve(in_.Lines.size());
    // This is the discount that pricing took, not the one asked for: 1500 asked on goods worth
    // 1000 is stored as 1000. The empty line id marks the row as belonging to the whole sale, and
    // a discount of zero leaves no row.
    if (const Money d = a_.totals.Discount; d.IsPositive()) {
      auto id = uuid();
      if (!id) return Fail(id.error());
      discounts.push_back({*id, in_.SaleID, "", "fixed", d.Minor(), d.Minor(), "sale_discount"});
    }
    for (size_t i = 0; i < in_.Lines.size(); ++i) {
      const auto& l = in_.Lines[i];
      // The id is drawn here and not left to the insert, because the modifier, discount and stock
      // rows refer to it before the batch of lines is written.
      auto id = uuid();
      if (!id) return Fail(id.error());
      const auto& at = a_.totals.LineGross;
      // LineGross is empty when the sale was priced from its unit prices, and amountsOf then
      // multiplies price by quantity. When it is filled, the row must use it, or the stored line
      // would disagree with the totals.
      auto amt = amountsOf(l, in_.TaxInclusive, i < at.size() ? std::optional(at[i]) : std::nullopt);
      sales::SaleLineRow r;
      r.ID = *id;
      r.SaleID = in_.SaleID;
      r.LineNo = static_cast<int64_t>(i + 1);
      r.ItemID = l.ItemID;
      r.VariantID = l.VariantID;
      r.Name = l.Name;
      r.SKU = l.SKU;
      r.Barcode = l.Barcode;
      r.Qty = l.Qty;
      r.UnitPrice = l.UnitPrice.Minor();
      r.LineDiscount = l.LineDiscount.Minor();
      r.TaxRateBP = l.TaxRateBasisPoints;
      r.TaxAmount = amt.tax.Tax.Minor();
      // At a rate of 20%, a tax-inclusive net of 1200 holds 200 of tax and is stored as 1000
      // before and 1200 after. With tax on top, a net of 1000 gives the same pair from the other
      // side.
      r.TotalBeforeTax = in_.TaxInclusive ? amt.net.Sub(amt.tax.Tax).Minor() : amt.net.Minor();
      r.TotalAfterTax = in_.TaxInclusive ? amt.net.Minor() : amt.net.Add(amt.tax.Tax).Minor();
      r.OrderType = l.OrderType;
      r.RefundOfLineID = l.RefundOfLineID;
      for (const auto& m : l.Modifiers) {
        auto mid = uuid();
        if (!mid) return Fail(mid.error());
        mods.push_back({*mid, r.ID, m.GroupID, m.OptionID, m.GroupName, m.OptionName, m.PriceDeltaMinor});
      }
      if (l.LineDiscount.IsPositive()) {
        auto did = uuid();
        if (!did) return Fail(did.error());
        discounts.push_back(
            {*did, in_.SaleID, r.ID, "fixed", l.LineDiscount.Minor(), l.LineDiscount.Minor(), "line_discount"});
      }
      // Moved last, because the modifier and discount rows above still read r.ID.
      rows.push_back(std::move(r));
    }
    return Ok();
  }

  // 7-8: lines, modifiers, discounts, stock, each written in one batch.
  Status lines() {
    std::vector<sales::SaleLineRow> rows;
    std::vector<sales::SaleLineModifierRow> mods;
    std::vector<sales::SaleDiscountRow> discounts;
    if (auto st = lineRows(rows, mods, discounts); !st) return st;
    auto& moves = stock_.Moves;
    // rows has exactly one entry per sale line in the same order, so the index kept in MoveLines
    // finds the row of each movement. This has to come after lineRows, which draws the ids.
    for (size_t k = 0; k < moves.size(); ++k) moves[k].SaleLineID = rows[stock_.MoveLines[k]].ID;
    if (auto st = sales::SalesRepo().InsertSaleLinesBatch(ctx_, tx_, rows); !st) return st;
    if (auto st = fault("lines"); !st) return st;
    if (auto st = sales::SalesRepo().InsertSaleLineModifiersBatch(ctx_, tx_, mods); !st) return st;
    if (auto st = fault("modifiers"); !st) return st;
    if (auto st = sales::SalesRepo().InsertSaleDiscountsBatch(ctx_, tx_, discounts); !st) return st;
    if (auto st = fault("discounts"); !st) return st;
    // Happens when the sale has no lines or none of its goods is tracked.
    if (moves.empty()) return Ok();
    // The balances go along only if takeStock read them in this same transaction; a null pointer
    // says that none were read.
    if (auto st = stock::StockRepo().RecordStockMovementsBatch(ctx_, tx_, moves, stock_.Read ? &stock_.OnHand : nullptr);
        !st) {
      return Fail(st.error());
    }
    return fault("stock");
  }

  // 9: vouchers sold or topped up.
  Status vouchers() {
    for (const auto& v : in_.VoucherIssues) {
      Status st;
      if (v.TopUp) {
        // A top-up passes the largest single issue as its limit together with the flag that can
        // force it.
        st = a_.vouchers.TopUp(ctx_, tx_, v.VoucherID, in_.SaleID, v.Amount, Money::FromMinor(kMaxVoucherIssueMinor),
                              in_.ForceVoucherTopUps, now_);
      } else {
        // An empty purpose is stored as multi-purpose. The rate is handed over only for a
        // single-purpose voucher, so a multi-purpose one has no rate at all, which is different
        // from a rate of 0.
        NewVoucher nv{v.VoucherID, v.HolderLabel, v.Amount, in_.Currency,
                      v.Purpose.empty() ? std::string(kMultiPurpose) : v.Purpose,
                      v.Purpose == kSinglePurpose ? std::optional<int64_t>(v.VATRateBasisPoints) : std::nullopt,
                      in_.SaleID, now_};
        st = a_.vouchers.Issue(ctx_, tx_, nv);
      }
      if (!st) return st;
      if (auto f = fault("vouchers"); !f) return f;
    }
    return Ok();
  }

  // 10: payments and voucher redemptions.
  Status payments() {
    for (const auto& p : in_.Payments) {
      // Checked before the row is built, so a value with too many digits stops the sale without
      // that payment having been inserted; rows written earlier in the attempt are rolled back.
      if (auto st = validateMaskedPAN(p.MaskedPAN); !st) return st;
      auto id = uuid();
      if (!id) return Fail(id.error());
      sales::InsertPaymentParams row;
      row.ID = *id;
      row.SaleID = in_.SaleID;
      row.MethodID = p.MethodID;
      row.Amount = p.Amount.Minor();
      row.Currency = p.Currency.empty() ? in_.Currency : p.Currency;
      row.Reference = p.Reference;
      row.ChangeGiven = p.ChangeGiven.Minor();
      row.TipAmount = p.TipAmount.Minor();
      // A tip with no recipient named counts as the employee's. The other accepted word is
      // "business", as netPayments has checked before the transaction writes anything.
      row.TipRecipient = p.TipRecipient.empty() ? "employee" : p.TipRecipient;
      row.VoucherID = p.VoucherID;
      row.PaidAt = FormatRFC3339UTC(clock::Now());
      row.MaskedPAN = p.MaskedPAN;
      row.AuthCode = p.AuthCode;
      row.TerminalID = p.TerminalID;
      row.TraceID = p.TraceID;
      if (auto st = sales::SalesRepo().InsertPayment(ctx_, tx_, row); !st) return st;
      if (auto st = fault("payments"); !st) return st;
      if (p.VoucherID.empty()) continue;
      // If the ledger already holds a redemption of this voucher for this sale, the payment row
      // stays but the amount is not taken a second time.
      auto done = a_.vouchers.HasRedemption(ctx_, tx_, p.VoucherID, in_.SaleID);
      if (!done) return Fail(done.error());
      if (*done) continue;
      // The flag on the whole sale comes first, then the flag on the single payment. Only when
      // neither is set is the voucher redeemed under the balance check.
      const RedemptionCheck check = in_.VouchersPreauthorized ? RedemptionCheck::kTakenElsewhere
                                    : p.VoucherPreauthorized    ? RedemptionCheck::kReservedOnMain
                                                                : RedemptionCheck::kBalance;
      if (auto st = a_.vouchers.Redeem(ctx_, tx_, p.VoucherID, in_.SaleID, p.Amount, check, now_);
          !st) {
        return st;
      }
      if (auto st = fault("redemptions"); !st) return st;
    }
    return Ok();
  }

  // 11: the link of a return.
  Status returnLink() {
    // A return that names no original sale has nothing to link to, so it also records no refunds
    // against that sale's payment legs.
    if (in_.SaleType != "return" || in_.OriginalSaleID.empty()) return Ok();
    auto id = uuid();
    if (!id) return Fail(id.error());
    if (auto st = sales::SalesRepo().InsertSaleLink(ctx_, tx_, *id, in_.SaleID, in_.OriginalSaleID, "return"); !st) {
      return st;
    }
    if (auto st = fault("sale_link"); !st) return st;
    return sales::RefundLegsRepo().InsertRefundLegRefunds(ctx_, tx_, in_.OriginalSaleID, in_.SaleID, in_.RefundLegs);
  }

  // 12: the audit row.
  Status auditRow() {
    auto plugins = sales::PaymentMethodsRepo().ListActivePluginVersions(ctx_, tx_);
    if (!plugins) return Fail(plugins.error());
    // Started as an explicit object so that a shop with no active plugins records {} and not null.
    nlohmann::json versions = nlohmann::json::object();
    for (const auto& p : *plugins) versions[p.ID] = p.Version;
    // The same word goes into the audit row and its details: "complete" for a sale, "refund" for a
    // return.
    const std::string action = in_.SaleType == "sale" ? "complete" : "refund";
    std::string ts = FormatRFC3339UTC(clock::Now());
    nlohmann::json details = {{"subtotal", a_.totals.Subtotal.Minor()},
                              {"taxTotal", a_.totals.TaxTotal.Minor()},
                              {"serviceCharge", a_.totals.ChargesTotal.Minor()},
                              {"total", a_.totals.Total.Minor()},
                              {"action", action},
                              {"reason", in_.Note},
                              {"offline", in_.Offline},
                              {"tender", a_.tender},
                              {"sync", sync_status_},
                              {"plugins", std::move(versions)},
                              {"ts", ts}};
    // Written through the same transaction as the sale, so a stored sale has its audit row and a
    // failed one leaves none behind.
    if (auto st = audit::AuditRepo().InsertAudit(
            ctx_, tx_,
            {.ActorID = in_.ActorID, .EntityType = "sale", .EntityID = in_.SaleID, .Action = action, .CreatedAt = ts},
            details);
        !st)
      return st;
    return fault("audit");
  }

  const Context& ctx_;
  db::Tx& tx_;
  const attempt& a_;
  // The members above and this one are references, so a writer must not outlive the call that made
  // it; writeSale uses it for a single Write and drops it.
  const SaleInput& in_;
  // One time shared by the header, the age checks and the voucher entries of an attempt. Payments
  // and the audit row read the clock again when they are written.
  const std::string now_;
  saleStockMoves stock_;
  std::string receipt_;
  std::string display_;
  std::string sync_status_;
};

Status writeSale(const Context& ctx, db::Tx& tx, const attempt& a) { return saleWriter(ctx, tx, a).Write(); }

// A voucher issue as a sale may carry it: its amount, purpose and rate.
Status checkVoucherIssue(const VoucherIssueInput& v, size_t pos) {
  // Amounts are in minor units, so the smallest voucher is 1. The upper limit applies to each
  // issue or top-up by itself, not to their sum.
  if (v.Amount.Minor() < 1) return Fail(Errorf("voucher issue {}: amount must be > 0", pos));
  if (v.Amount.Minor() > kMaxVoucherIssueMinor) {
    return Fail(Errorf("voucher issue {}: amount {} exceeds the maximum of {} minor units", pos, v.Amount.Minor(),
                       kMaxVoucherIssueMinor));
  }
  // A top-up may leave the purpose empty or say multi-purpose. The rate is judged by the next
  // test, which wants 0 in both cases.
  if (v.TopUp && !v.Purpose.empty() && v.Purpose != kMultiPurpose) {
    return Fail(Errorf("voucher issue {}: a top-up is always multi-purpose", pos));
  }
  // An empty purpose is treated as multi-purpose throughout. Such a voucher carries no tax when it
  // is sold, so a rate on it would have no use here and is refused.
  if (v.Purpose.empty() || v.Purpose == kMultiPurpose) {
    if (v.VATRateBasisPoints != 0) {
      return Fail(Errorf("voucher issue {}: a vat rate is only valid for a single-purpose voucher", pos));
    }
    return Ok();
  }
  if (v.Purpose != kSinglePurpose) return Fail(Errorf("voucher issue {}: unknown purpose {}", pos, Quote(v.Purpose)));
  // The rate is in basis points, so 2000 is 20% and 10000 is 100%; both ends of the range are
  // allowed.
  if (v.VATRateBasisPoints < 0 || v.VATRateBasisPoints > 10000) {
    return Fail(Errorf("voucher issue {}: vat rate {} basis points is out of range (0-10000)", pos,
                       v.VATRateBasisPoints));
  }
  return Ok();
}

}  // namespace

Money SaleInput::ChargesTotal() const {
  // A plain sum, zero when there are no charges. It doesn't look at signs; priceCharges refuses
  // negative charges when the sale is priced.
  Money sum;
  for (const auto& c : Charges) sum = sum.Add(c.Amount);
  return sum;
}

std::vector<ChargeTaxLine> ChargeTaxLinesFromSale(const std::vector<SaleLineInput>& lines) {
  std::vector<ChargeTaxLine> out;
  out.reserve(lines.size());
  // Pairs a line's rate with its amount after its own discount but before the sale's: three at 250
  // less 50 give 700. priceGoods builds the same pairs, but only after validating the line.
  for (const auto& l : lines) out.push_back({l.TaxRateBasisPoints, l.UnitPrice.MulQty(l.Qty).Sub(l.LineDiscount)});
  return out;
}

Status DuplicateVoucherPaymentError(const std::vector<PaymentInput>& payments) {
  // Remembers the position where each trimmed number was first seen, so the error can name both
  // payments. If the first and third carry the same voucher, the text says payments 1 and 3.
  std::map<std::string, size_t, std::less<>> first;
  for (size_t i = 0; i < payments.size(); ++i) {
    std::string id(TrimSpace(payments[i].VoucherID));
    if (id.empty()) continue;
    auto [it, fresh] = first.emplace(id, i);
    if (!fresh) {
      return Fail(Errorw(fmt::format("payments {} and {}: voucher {}: {}", it->second + 1, i + 1, Quote(id),
                                     ErrDuplicateVoucherPayment.message()),
                         {ErrDuplicateVoucherPayment}));
    }
  }
  return Ok();
}

Money SaleDiscountTaken(const SaleInput& in) {
  Money goods;
  for (const auto& l : in.Lines) goods = goods.Add(l.UnitPrice.MulQty(l.Qty).Sub(l.LineDiscount));
  // Goods of 1000 with a discount of 1500 give 1000, the same cap as priceSale applies when it
  // spreads the discount itself. The lines are not validated here, so the goods can come out
  // negative, and then nothing is taken. Vouchers being sold are not part of the goods.
  if (!in.Discount.IsPositive() || goods.IsNegative()) return Money();
  return std::min(in.Discount, goods);
}

namespace {

// What a sale's goods and the vouchers it sells give its tax bands and its
// charges, as priceSale gathers them.
struct pricedParts {
  // References to the two lists that priceSale borrows. The goods and the single-purpose vouchers
  // are appended to both, and the structure must not be kept beyond that call.
  std::vector<VATLine>& vat;
  std::vector<ChargeTaxLine>& charge_lines;
};

// The goods: each line checked, its amounts for the bands and the charges,
// and the subtotal. line_gross, when given, is each line's shelf amount.
Status priceGoods(const SaleInput& in, std::span<const Money> line_gross, SaleTotals& t, pricedParts parts) {
  for (size_t i = 0; i < in.Lines.size(); ++i) {
    const auto& l = in.Lines[i];
    if (auto st = validateLine(l); !st) return Fail(st.error());
    // An empty line_gross means each line is priced from its unit price. If it isn't empty,
    // priceSale has already made sure it has one amount per line, so the index is in range.
    auto a = amountsOf(l, in.TaxInclusive, line_gross.empty() ? std::nullopt : std::optional(line_gross[i]));
    // The discount may equal the gross, which makes the line free, but may not pass it. This keeps
    // each net, and with it the subtotal, from going below zero.
    if (l.LineDiscount.IsNegative() || l.LineDiscount > a.gross) {  // LineDiscountExceeds
      return Fail(Errorf("invalid line discount for item {}", l.ItemID));
    }
    // The last field separates goods from vouchers: false here lets the line share in the sale
    // discount, while the vouchers below are entered with true.
    parts.vat.push_back({l.TaxRateBasisPoints, a.tax.Total.Minor(), a.tax.Tax.Minor(), false});
    parts.charge_lines.push_back({l.TaxRateBasisPoints, a.net});
    t.Subtotal = t.Subtotal.Add(a.net);
  }
  return Ok();
}

// The vouchers the sale issues, each checked: a single-purpose one is sold
// with its tax as goods are (never discounted); a multi-purpose one is money
// kept for later, added to the total alone (addVoucherIssues).
Status priceSinglePurposeVouchers(const SaleInput& in, SaleTotals& t, pricedParts parts) {
  if (in.VoucherIssues.size() > static_cast<size_t>(kMaxVoucherIssuesPerSale)) {
    return Fail(Errorf("sale issues {} vouchers, exceeding the maximum of {} per sale", in.VoucherIssues.size(),
                       kMaxVoucherIssuesPerSale));
  }
  for (size_t i = 0; i < in.VoucherIssues.size(); ++i) {
    const auto& v = in.VoucherIssues[i];
    if (auto st = checkVoucherIssue(v, i + 1); !st) return Fail(st.error());
    // Multi-purpose vouchers have been checked but are left out of the subtotal and the bands.
    // addVoucherIssues skips exactly the opposite group, so each voucher is counted once.
    if (v.Purpose != kSinglePurpose) continue;
    auto tax = ComputeTaxBasisPoints(v.Amount, v.VATRateBasisPoints, in.TaxInclusive);
    parts.vat.push_back({v.VATRateBasisPoints, tax.Total.Minor(), tax.Tax.Minor(), true});
    // Entered here as well, so the tax on the charges is apportioned over these vouchers along
    // with the goods.
    parts.charge_lines.push_back({v.VATRateBasisPoints, v.Amount});
    t.Subtotal = t.Subtotal.Add(v.Amount);
  }
  return Ok();
}

// The charges and their tax, apportioned once over what they are charged on
// (or at the rates charges_at gives): the same parts give the charges' tax
// and join the bands. Answers the charges' tax.
Result<Money> priceCharges(const SaleInput& in, std::span<const std::vector<RateAmount>> charges_at,
                           const std::vector<ChargeTaxLine>& charge_lines, SaleTotals& t) {
  for (size_t i = 0; i < in.Charges.size(); ++i) {
    if (in.Charges[i].Amount.IsNegative()) {
      return Fail(Errorf("charge {} ({}): amount must be >= 0", i + 1, in.Charges[i].Key));
    }
    t.ChargesTotal = t.ChargesTotal.Add(in.Charges[i].Amount);
  }
  // Without rates given for the charges, their tax follows the mix of rates in charge_lines;
  // otherwise each charge uses its own list from charges_at.
  t.ChargeBands = charges_at.empty() ? ApportionChargesTax(in.Charges, charge_lines, in.TaxInclusive)
                                     : ChargesTaxAtRates(in.Charges, charges_at, charge_lines, in.TaxInclusive);
  Money charge_tax;
  for (const auto& cb : t.ChargeBands) charge_tax = charge_tax.Add(cb.Tax);
  // The charges join the bands only now. priceSale has summed the tax of the bands before calling
  // this, so the charge tax returned below is not counted twice.
  AddChargeBands(t.Bands, t.ChargeBands, in.TaxInclusive);
  return charge_tax;
}

// The multi-purpose vouchers the sale issues, on top of what the rest comes
// to: the sale's total and what its vouchers come to.
Status addVoucherIssues(const SaleInput& in, Money rest, SaleTotals& t) {
  int64_t total_minor = rest.Minor();
  int64_t issue_total = 0;
  for (size_t i = 0; i < in.VoucherIssues.size(); ++i) {
    const auto& v = in.VoucherIssues[i];
    if (v.Purpose == kSinglePurpose) continue;
    int64_t a = v.Amount.Minor();
    // Tested by subtraction before adding, because overflow of a signed integer is undefined in
    // C++. Neither subtraction can overflow, as both running sums start at zero or above and grow
    // only by amounts already checked to be positive.
    if (a > kMaxInt64 - issue_total || a > kMaxInt64 - total_minor) {
      return Fail(Errorf("voucher issue {}: running total would overflow", i + 1));
    }
    issue_total += a;
    total_minor += a;
  }
  t.VoucherIssueTotal = Money::FromMinor(issue_total);
  t.Total = Money::FromMinor(total_minor);
  return Ok();
}

// PriceSale, with the sale discount spread over the rates, or, given
// rate_discounts, taken per rate as given.
Result<SaleTotals> priceSale(const SaleInput& in, const std::span<const RateAmount>* rate_discounts,
                             std::span<const std::vector<RateAmount>> charges_at = {},
                             std::span<const Money> line_gross = {}) {
  if (!line_gross.empty() && line_gross.size() != in.Lines.size()) {
    return Fail(Errorf("{} shelf amounts for {} lines", line_gross.size(), in.Lines.size()));
  }
  SaleTotals t;
  // Kept with the totals because lineRows needs the same shelf amounts when it stores the lines.
  t.LineGross.assign(line_gross.begin(), line_gross.end());
  // Borrowed: the basket prices itself this way on every change.
  PooledList<VATLine> vat;
  PooledList<ChargeTaxLine> charge_lines;
  // At most one entry comes from each line and each voucher issue, so the list doesn't have to
  // grow while it is filled.
  vat->reserve(in.Lines.size() + in.VoucherIssues.size());
  const pricedParts parts{*vat, *charge_lines};
  if (auto st = priceGoods(in, line_gross, t, parts); !st) return Fail(st.error());
  // Vouchers are never discounted, and a discount beyond the goods takes off
  // what they come to: the sale stores, reports and prints what it took
  // (SaleDiscountTaken; the goods are the subtotal so far).
  const Money discount_room = t.Subtotal;
  Money discount = in.Discount.IsPositive() ? std::min(in.Discount, t.Subtotal) : Money();
  if (auto st = priceSinglePurposeVouchers(in, t, parts); !st) return Fail(st.error());
  // A null pointer means that the discount is spread over the rates. Any other value, even an
  // empty list, means that the discounts are taken per rate as listed, and the amount in
  // in.Discount is then replaced by what was taken.
  if (rate_discounts) {
    auto banded = VATBandsWithRateDiscounts(*vat, *rate_discounts, in.TaxInclusive);
    t.Bands = std::move(banded.Bands);
    discount = Money::FromMinor(std::min(banded.Taken, discount_room.Minor()));
  } else {
    t.Bands = VATBandsForSale(*vat, discount.Minor(), in.TaxInclusive, {});
  }
  t.Discount = discount;
  Money band_tax;
  // Has to run before priceCharges, which adds the charges to these same bands and returns their
  // tax separately.
  for (const auto& b : t.Bands) band_tax = band_tax.Add(Money::FromMinor(b.Tax));
  if (band_tax.IsNegative()) band_tax = Money();
  auto charge_tax = priceCharges(in, charges_at, *charge_lines, t);
  if (!charge_tax) return Fail(charge_tax.error());
  t.TaxTotal = band_tax.Add(*charge_tax);
  // Worked through with prices including tax: goods 1200, discount 200 and charges 100 give 1100,
  // and the tax stays inside that figure. A multi-purpose voucher of 500 then brings the total to
  // 1600, with 500 as the voucher total. If tax comes on top, TaxTotal is added before the
  // voucher.
  Money total = t.Subtotal.Sub(discount).Add(t.ChargesTotal);
  if (!in.TaxInclusive) total = total.Add(t.TaxTotal);
  // Floors the total at zero, which addVoucherIssues relies on for its overflow test.
  if (total.IsNegative()) total = Money();
  if (auto st = addVoucherIssues(in, total, t); !st) return Fail(st.error());
  return t;
}

}  // namespace

Result<SaleTotals> PriceSale(const SaleInput& in) { return priceSale(in, nullptr); }

Result<SaleTotals> PriceSale(const SaleInput& in, std::span<const Money> line_gross) {
  return priceSale(in, nullptr, {}, line_gross);
}

Result<SaleTotals> PriceSaleWithRateShares(const SaleInput& in, std::span<const RateAmount> discounts,
                                           std::span<const std::vector<RateAmount>> charges_at,
                                           std::span<const Money> line_gross) {
  // Passes the address of the list, so even an empty list of discounts reaches priceSale as given
  // and is not mistaken for a request to spread the discount.
  return priceSale(in, &discounts, charges_at, line_gross);
}

Status CheckSaleWithinBound(const SaleInput& in, const SaleTotals& totals) {
  // Wraps BoundedAmount so that only its failure matters; the value it returns on success is
  // dropped.
  auto within = [](std::string field, Money m) -> Status {
    if (auto b = money::BoundedAmount(field, m.Minor()); !b) return Fail(b.error());
    return Ok();
  };
  // The single amounts come before the sums, so an oversized price is reported with the number of
  // its line and not as an oversized subtotal.
  for (size_t i = 0; i < in.Lines.size(); ++i) {
    if (auto st = within(fmt::format("line {} unit price", i + 1), in.Lines[i].UnitPrice); !st) return st;
    if (auto st = within(fmt::format("line {} discount", i + 1), in.Lines[i].LineDiscount); !st) return st;
  }
  // A discount of zero or less is skipped because pricing treats it as no discount.
  if (in.Discount.IsPositive()) {
    if (auto st = within("sale discount", in.Discount); !st) return st;
  }
  for (size_t i = 0; i < in.Charges.size(); ++i) {
    if (auto st = within(fmt::format("charge {}", i + 1), in.Charges[i].Amount); !st) return st;
  }
  if (auto st = within("sale subtotal", totals.Subtotal); !st) return st;
  if (auto st = within("sale vouchers", totals.VoucherIssueTotal); !st) return st;
  return within("sale total", totals.Total);
}

std::vector<ChargeInput> SaleCharges(const SaleInput& in, const ChargeRule& rule) {
  // The goods after their line discounts; the overload below takes off the sale discount. Vouchers
  // being sold are left out, so no charge is built on them.
  Money goods;
  for (const auto& l : in.Lines) goods = goods.Add(l.UnitPrice.MulQty(l.Qty).Sub(l.LineDiscount));
  return SaleCharges(goods, in.Discount, rule);
}

std::vector<ChargeInput> SaleCharges(Money goods, Money discount, const ChargeRule& rule) {
  static const ChargePolicy kNoPolicy;
  // Charges are built on what the goods cost after the discount: 2000 with 500 off gives 1500. The
  // discount is capped at the goods as in SaleDiscountTaken, so the base doesn't fall below zero
  // through it.
  const Money taken = discount.IsPositive() && !goods.IsNegative() ? std::min(discount, goods) : Money();
  // A forbidden charge passes a rate of 0 as well as the flag. When the rule has no policy, an
  // empty one fills the argument and the flag before it says so.
  return BuildCharges(goods.Sub(taken), rule.Forbidden ? 0 : rule.ServiceChargeRateBP, rule.Forbidden,
                      rule.Policy.has_value(), rule.Policy ? *rule.Policy : kNoPolicy);
}

SaleLineInput SaleLineOf(const BasketLine& l, int64_t rate_bp, std::string_view location) {
  // The tax rate and the stock location come from the caller because they are not taken from the
  // basket line. Fields not set here, such as RefundOfLineID, keep their defaults.
  SaleLineInput s;
  s.ItemID = l.ItemID;
  s.VariantID = l.VariantID;
  s.SKU = l.SKU;
  s.Barcode = l.SKU;
  s.Name = l.Name;
  s.Qty = l.Qty;
  s.UnitPrice = l.PriceCents;
  s.TaxRateBasisPoints = rate_bp;
  s.LineDiscount = l.LineDiscount;
  s.LocationID = std::string(location);
  s.Modifiers = l.Modifiers;
  s.OrderType = l.OrderType;
  return s;
}

Result<Money> netPayments(const std::vector<PaymentInput>& payments, Money total, bool ignore_tips) {
  // Makes the usual refusal: its text plus ErrInvalidPayment as the cause.
  auto invalid = [](std::string what) { return Errorw(std::move(what), {ErrInvalidPayment}); };
  // No payments are fine only when nothing is due, as with a fully discounted sale.
  if (payments.empty()) {
    if (total.IsZero()) return Money();
    return Fail(Error("sale requires at least one payment"));
  }
  // The sum so far of what each payment leaves for the bill. It advances in list order, which
  // decides how much a voucher further down may take.
  int64_t paid = 0;
  for (size_t i = 0; i < payments.size(); ++i) {
    const auto& p = payments[i];
    size_t pos = i + 1;
    if (p.MethodID.empty()) return Fail(invalid(fmt::format("payment {} missing method", pos)));
    if (!p.Amount.IsPositive()) return Fail(invalid(fmt::format("payment {} amount must be > 0", pos)));
    if (p.ChangeGiven.IsNegative()) return Fail(invalid(fmt::format("payment {} change must be >= 0", pos)));
    if (p.ChangeGiven > p.Amount) return Fail(invalid(fmt::format("payment {} change cannot exceed amount", pos)));
    if (p.TipAmount.IsNegative()) return Fail(invalid(fmt::format("payment {} tip must be >= 0", pos)));
    // Runs after the sign checks, so the bound is applied to amounts known not to be negative. The
    // error keeps both the bound's own cause and ErrInvalidPayment.
    for (auto [what, m] : {std::pair{"amount", p.Amount}, {"change", p.ChangeGiven}, {"tip", p.TipAmount}}) {
      if (auto b = money::BoundedAmount(fmt::format("payment {} {}", pos, what), m.Minor()); !b) {
        return Fail(Errorw(b.error().message(), {b.error(), ErrInvalidPayment}));
      }
    }
    if (!p.TipRecipient.empty() && p.TipRecipient != "business" && p.TipRecipient != "employee") {
      return Fail(invalid(
          fmt::format("payment {} tip recipient must be {} or {}", pos, Quote("employee"), Quote("business"))));
    }
    if (!p.VoucherID.empty()) {
      // The method is compared trimmed and in lower case. The reverse is not demanded: a voucher
      // payment without a voucher number passes.
      if (lowerTrim(p.MethodID) != "voucher") {
        return Fail(Errorw(fmt::format("payment {}: {}", pos, ErrVoucherIDNotVoucherPayment.message()),
                           {ErrVoucherIDNotVoucherPayment, ErrInvalidPayment}));
      }
      if (p.ChangeGiven.IsPositive()) {
        return Fail(invalid(fmt::format("payment {}: a voucher redemption cannot give change", pos)));
      }
      if (p.TipAmount.IsPositive()) {
        return Fail(invalid(fmt::format("payment {}: a voucher redemption cannot carry a tip", pos)));
      }
      if (auto st = checkVoucherNumber(p.VoucherID); !st) {
        return Fail(Errorw(fmt::format("payment {}: {}", pos, st.error().message()), {st.error()}));
      }
      // A voucher may take only what the payments before it left open. On a total of 1000, cash
      // 800 followed by a voucher of 300 is refused because 200 is left; the voucher first and the
      // cash second is accepted, with 1100 paid.
      int64_t outstanding = total.Minor() - paid;
      if (p.Amount.Minor() > outstanding) {
        return Fail(Errorw(fmt::format("payment {} (amount {}, outstanding {}): {}", pos, p.Amount.Minor(),
                                       outstanding, ErrVoucherRedemptionExceedsDue.message()),
                           {ErrVoucherRedemptionExceedsDue}));
      }
    }
    // A payment of 2000 with 500 change and a tip of 100 puts 1400 towards the bill. With
    // ignore_tips the tip is neither taken off nor limited, and the same payment counts as 1500.
    int64_t leg = p.Amount.Minor() - p.ChangeGiven.Minor();
    if (!ignore_tips) {
      if (p.TipAmount.Minor() > leg) {
        return Fail(invalid(fmt::format("payment {} tip cannot exceed amount less change", pos)));
      }
      leg -= p.TipAmount.Minor();
    }
    // Compared by subtraction so the sum can't overflow. paid is never negative here, because each
    // leg comes to zero or more.
    if (leg > kMaxInt64 - paid) return Fail(invalid(fmt::format("payment {} amount overflows the payment total", pos)));
    paid += leg;
  }
  return Money::FromMinor(paid);
}

Status checkCoverage(const std::vector<PaymentInput>& payments, Money total, bool ignore_tips) {
  auto paid = netPayments(payments, total, ignore_tips);
  if (!paid) return Fail(paid.error());
  // Paying more than the total is accepted here; for returns, returnPaysNoMore adds the upper
  // limit.
  if (*paid < total) return Fail(Errorf("payments ({}) do not cover total ({})", paid->Minor(), total.Minor()));
  return Ok();
}

std::string deriveTenderType(const std::vector<PaymentInput>& payments) {
  if (payments.empty()) return "unknown";
  // " Cash" and "cash" together give "cash", while cash and card give "split". A blank method in
  // every payment ends as "unknown", like having no payments.
  std::string first = lowerTrim(payments.front().MethodID);
  for (size_t i = 1; i < payments.size(); ++i) {
    if (lowerTrim(payments[i].MethodID) != first) return "split";
  }
  return first.empty() ? "unknown" : first;
}

Status validateMaskedPAN(std::string_view pan) {
  int digits = 0;
  // The loop has no step of its own: DecodeRune moves i past the character it reads. Digits of
  // other scripts count too, since u_isdigit goes by Unicode.
  for (size_t i = 0; i < pan.size();) {
    if (u_isdigit(static_cast<UChar32>(DecodeRune(pan, i)))) ++digits;
  }
  // "****1234" has four digits and passes; "411111****1234" has ten and is refused. An empty value
  // passes, so a payment without a card needs no special case.
  if (digits > kMaskedPANDigits) {
    return Fail(Errorf("masked_pan must show at most the last {} digits (got a value that looks like an unmasked PAN)",
                       kMaskedPANDigits));
  }
  return Ok();
}

Status CheckSaleStockNow(const Context& ctx, db::Querier& q, const SaleInput& in) {
  // The answer holds only for the moment of reading, as nothing is written or reserved here.
  // takeStock makes the same check again inside the sale's transaction.
  if (in.AllowNegativeInventory) return Ok();
  auto stocked = saleStock(ctx, q, in);
  if (!stocked) return Fail(stocked.error());
  return stock::CheckSaleStock(stocked->Moves, stocked->OnHand);
}

Status CheckPaymentCoverage(const SaleInput& in) {
  // Works on a copy holding just what pricing reads, so the caller's input is left unchanged, item
  // ids included. Stock, cashier and voucher balances are not looked at.
  SaleInput copy;
  copy.Lines = in.Lines;
  for (auto& l : copy.Lines) {
    if (!l.VariantID.empty()) l.ItemID.clear();
  }
  copy.VoucherIssues = in.VoucherIssues;
  copy.Charges = in.Charges;
  copy.Discount = in.Discount;
  copy.TaxInclusive = in.TaxInclusive;
  auto totals = PriceSale(copy);
  if (!totals) return Fail(totals.error());
  if (auto st = CheckSaleWithinBound(copy, *totals); !st) return st;
  // Uses the same default currency as prepare, so a sale without one gets the same answer here as
  // when it is completed.
  if (auto st = checkLegCurrencies(in.Payments, in.Currency.empty() ? "GBP" : in.Currency); !st) return st;
  return checkCoverage(in.Payments, totals->Total, in.IgnoreTips);
}

namespace {

// A return of a sale is priced and checked inside the transaction that
// writes it, over the sale and its returns read there once: whatever another
// refund, another till's replayed return or a void did before, it is stored
// only as those books price it and only while it fits what the sale has left,
// and nothing can come between the reading and the writing.
bool pricedWhereWritten(const SaleInput& in) { return in.SaleType == "return" && !in.OriginalSaleID.empty(); }

// What a return pays out is what it gives back: more would be money out of
// the drawer that no goods came back for.
Status returnPaysNoMore(const SaleInput& in, Money total) {
  if (in.SaleType != "return") return Ok();
  // Tips are counted as paid out here, whatever the sale's own setting. Together with
  // checkCoverage, which wants at least the total, this makes a return pay exactly its total; with
  // tips not ignored, it leaves no room for one.
  auto paid = netPayments(in.Payments, total, true);
  if (!paid) return Fail(paid.error());
  if (*paid > total) {
    return Fail(Errorw(fmt::format("{}: payments ({}) exceed the return's total ({})", ErrReturnExceedsSale.message(),
                                   paid->Minor(), total.Minor()),
                       {ErrReturnExceedsSale}));
  }
  return Ok();
}

}  // namespace

Result<std::string> CompleteSale(const Context& ctx, db::DB& db, SaleInput& in) {
  return CompleteSale(ctx, db, in, WithSale());
}

Result<std::string> CompleteSale(const Context& ctx, db::DB& db, SaleInput& caller, const WithSale& with_sale) {
  // All the work is done on a copy, so the caller sees only the three lists that write_back hands
  // over. The sale id reaches it as the return value.
  SaleInput in = caller;
  auto write_back = [&] {
    caller.Lines = in.Lines;
    caller.Payments = in.Payments;
    caller.VoucherIssues = in.VoucherIssues;
  };
  // A failure here is not returned at once but carried in totals, so that write_back still runs
  // and the caller sees the lists as far as they were normalised.
  Status checked = prepare(ctx, db, in);
  const bool in_tx = pricedWhereWritten(in);
  // For a return priced in its transaction this is an empty placeholder, which each attempt fills
  // anew before anything reads it.
  Result<SaleTotals> totals =
      !checked ? Result<SaleTotals>(std::unexpected(checked.error()))
               : in_tx ? Result<SaleTotals>(SaleTotals{}) : PriceToStore(ctx, db, in);
  write_back();
  if (!totals) return Fail(totals.error());
  // The checks of what the sale comes to, in their order, on q.
  auto checkTotals = [&](db::Querier& q, const SaleTotals& t) -> Status {
    if (auto st = CheckSaleWithinBound(in, t); !st) return st;
    if (auto st = checkCoverage(in.Payments, t.Total, in.IgnoreTips); !st) return st;
    if (auto st = returnPaysNoMore(in, t.Total); !st) return st;
    // Comes last, so account queries are made only for a sale whose amounts already hold. q is the
    // transaction when the sale is priced there.
    return checkCashier(ctx, db, q, in);
  };
  if (!in_tx) {
    if (auto st = checkTotals(db, *totals); !st) return Fail(st.error());
  }
  // Drawn once, outside the loop, so every attempt writes the same sale id and the voucher ledger
  // can recognise the sale by it.
  if (in.SaleID.empty()) {
    auto id = db::NewOrderedUUID();
    if (!id) return Fail(id.error());
    in.SaleID = std::move(*id);
  }
  const std::string tender = deriveTenderType(in.Payments);
  const seamsInUse s = currentSeams();
  auto vouchers = CurrentVoucherLedger();
  for (int i = 0; i < kReceiptAttempts; ++i) {
    auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
      if (in_tx) {
        // Read again in each attempt, because the one before was rolled back and other writers may
        // have changed the sale's returns since.
        auto books = ReadReturnBooks(ctx, tx, in.OriginalSaleID, in.SaleID);
        if (!books) return Fail(books.error());
        auto now = PriceToStore(in, *books);
        if (!now) return Fail(now.error());
        *totals = std::move(*now);
        // The checks of the totals come before the test against what the sale has left, so a
        // return with wrong payments is refused for that reason first.
        if (auto c = checkTotals(tx, *totals); !c) return c;
        if (auto g = CheckReturnFits(ctx, tx, in, totals->Total.Minor(), *books); !g) return g;
      }
      if (auto w = writeSale(ctx, tx, attempt{in, *totals, tender, s, *vouchers}); !w) return w;
      // Runs only after the writer's last step succeeded and in the same transaction, so its
      // failure undoes the sale as well.
      return with_sale ? with_sale(tx, in.SaleID) : Ok();
    });
    if (st) return in.SaleID;
    // Any other failure would not be cured by a new receipt number, so it ends the sale at once.
    if (!Is(st.error(), errReceiptConflictRetry)) return Fail(st.error());
    // Another writer took the number the series offered (a restore, a
    // replayed sale): let the series seed again from the stored receipts.
    if (auto r = sales::SalesRepo().ReseedReceiptCounter(ctx, db); !r) return Fail(r.error());
  }
  // Reached only after every attempt hit a receipt conflict; none of them left a sale behind.
  return Fail(Error("insert sale: unable to allocate receipt number"));
}

}  // namespace cv::pos

namespace cv::pos {

void setCompletionSeamsForTest(ReceiptAllocator receipt, ReceiptAllocator display, CompletionFault fault) {
  auto& s = seams();
  // Replaces all three under the lock, so a sale copying them gets either the old set or the new
  // one. Passing empty functions brings the defaults back.
  std::lock_guard lk(s.mu);
  s.receipt = std::move(receipt);
  s.display = std::move(display);
  s.fault = std::move(fault);
}

}  // namespace cv::pos
