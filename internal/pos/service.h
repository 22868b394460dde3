#pragma once
// The live basket of one point of sale: the register basket of a till, the
// kiosk basket, or the basket of one self-order session. Every screen that
// changes or shows a basket does so through a Service: scans, lines with
// modifiers, line edits and removals, the sale discount, the customer, the
// order type, the table, age checks and gift-voucher lines. Every change ends
// with a recomputation of the totals (totals.h), and what the screens see is
// a view (basket.h): a copy that no later change touches.
//
// Thread-safety: a Service is shared by every request of its till. All state
// sits behind the one lock mu_, a plain mutex that each operation holds for
// its whole run, with one exception: while a plug-in asker is installed the
// recomputation gives the lock up around the computation (askers may wait on
// plug-ins) and commits only when the basket did not change meanwhile
// (gen_ tells). An operation therefore completes its own change before it
// recomputes, and the view it answers may already hold changes of other
// requests. The basket does not itself refuse edits while a tender runs: the
// tender's marks and counters, kept under the same lock, keep edits and a
// tender apart, and wait on it through condition variables. A basket given a
// keeper (the register basket) numbers its changes and wakes the keeper at
// each, under mu_; the keeper writes it to disk on its own thread
// (basket_keeper.h).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/money/money.h"
#include "internal/pos/basket.h"
#include "internal/pos/hold.h"
#include "internal/pos/pending_tender.h"
#include "internal/pos/plugin_asks.h"
#include "internal/pos/totals.h"

namespace cv::pos {

using money::Money;

// Turns a scanned or typed code into a basket line, priced and taxed as the
// catalogue has it. Implementations are shared by baskets and must be safe
// for concurrent use. A code with an embedded weight or quantity comes back
// with that Qty and QtyFromCode set; one with an embedded price with that
// price, Qty 1, QtyFromCode and NoMerge set.
class PriceResolver {
 public:
  virtual ~PriceResolver() = default;
  virtual std::optional<BasketLine> Resolve(std::string_view code) = 0;
};

// A resolver may also offer the resolution without the looser (name) matches.
class ExactResolver {
 public:
  virtual ~ExactResolver() = default;
  virtual std::optional<BasketLine> ResolveExact(std::string_view code) = 0;
};

// A code's one look-up, carried from the scan's first question (what is this
// code?) to the line it adds: the line, and whether only the looser name
// match found it.
struct CodeResolution {
  std::optional<BasketLine> Line;
  bool ByName = false;
  // The resolver knows that no variant of the line's item carries a code to
  // sell it by, so the item is never offered by its variants.
  bool NoCodedVariants = false;
};

// A resolver may answer the exact and the looser resolution in one look-up,
// telling which one found the line; allow_name false is ResolveExact's answer.
class CodeResolver {
 public:
  virtual ~CodeResolver() = default;
  virtual CodeResolution ResolveCode(std::string_view code, bool allow_name) = 0;
};

// Why pending payment legs are dropped with the basket ("the basket was
// cleared", "the basket was parked", ...).
using AbandonReason = std::string;
inline constexpr std::string_view kAbandonCleared = "the basket was cleared";

// UpdateLineByKeyIf found the line changed since the caller read it.
extern const Error ErrBasketLineChanged;  // "basket line changed since it was read"
// A sale discount below zero.
extern const Error ErrNegativeSaleDiscount;  // "sale discount cannot be below zero"
// A line quantity that is not a finite number.
extern const Error ErrQuantityNotFinite;  // "quantity must be a finite number"
// AddGiftVoucherLine refusals.
extern const Error ErrNotGiftVoucherItem;           // "not a gift voucher item"
extern const Error ErrGiftVoucherTopUpPurpose;      // "a gift voucher top-up is always for any purchase"
extern const Error ErrGiftVoucherNeedsCodeAndValue; // "gift voucher needs a number and a value above zero"
extern const Error ErrGiftVoucherCodeInSale;        // "gift voucher number already in this sale"

// A scan's view and whether a line was added or increased.
struct ScanOutcome {
  Basket View;
  bool Found = false;
};

// RecordAgeCheck's view and whether the check was recorded.
struct AgeCheckOutcome {
  Basket View;
  bool Recorded = false;
};

class BasketKeeper;

// The basket as its keeper writes it (basket_keeper.h).
struct KeptState {
  uint64_t Seq = 0;   // the number of the basket's last change
  bool Open = false;  // a sale is in progress: a line or a line to key by hand
  BasketSnapshot Snapshot;
  pos::HeldOrigin Origin;
  std::string Holder;
  // A payment of the sale that is under way or of open outcome; empty when none is.
  KeptTender Tender;
};

class Service {
 public:
  // The scan cache holds at most this many codes.
  static constexpr size_t kScanCacheLimit = 1024;

  // No lines, an empty scan cache, no askers. Without a resolver scans only
  // add to lines already in the basket.
  Service(pos::Config cfg, std::shared_ptr<PriceResolver> resolver);
  // Leaves the live baskets the catalogue's deletions look at.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pos::Config Config() const;
  // Whether a line of the basket sells the item or one of the variants.
  bool HoldsItem(std::string_view item_id, std::span<const std::string> variant_ids) const;
  // Replaces the configuration and recomputes.
  void SetConfig(pos::Config cfg);

  // --- Codes and lines -------------------------------------------------------

  // Quantity 1. A blank code adds nothing and only recomputes: screens use it
  // for a fresh view.
  pos::Basket Scan(std::string_view code);
  // A quantity of 0 or less (or not a number) counts as 1. A code scanned
  // again in the same sale reuses its first resolution without asking the
  // resolver. Gift-voucher items are never added by a scan.
  ScanOutcome ScanQtyWithResult(std::string_view code, double qty);
  // The same with the code's resolution already made in this request: the
  // resolver is not asked again (a code scanned before in the sale still
  // takes its first resolution).
  ScanOutcome ScanResolvedWithResult(std::string_view code, double qty, const CodeResolution& resolved);
  // The resolver's line for the trimmed code; changes nothing, takes no lock.
  std::optional<BasketLine> ResolveBase(std::string_view code) const;
  // The same through the exact resolution when the resolver offers one.
  std::optional<BasketLine> ResolveExact(std::string_view code) const;
  // The exact resolution, and the looser one where it finds nothing and
  // allow_name is set: one look-up through a CodeResolver, else up to two.
  CodeResolution ResolveCode(std::string_view code, bool allow_name) const;
  // Adds a resolved line with the chosen modifiers, whose price deltas join
  // its unit price; merges it into a line of the same item, modifiers and
  // order type. A gift-voucher item is not added (the view comes back as it
  // stands).
  pos::Basket AddLineWithModifiers(std::vector<SelectedModifier> mods, double qty, BasketLine line);
  // Whether a line's SKU, item id or variant id is the trimmed code.
  bool HasLine(std::string_view code) const;
  bool HasScanCache(std::string_view code) const;
  bool HasNoSellableVariants(std::string_view item_id) const;
  void MarkNoSellableVariants(std::string_view item_id);
  // Open baskets follow a changed item picture (an empty URL removes it).
  void SetItemImage(std::string_view item_id, std::string_view url);
  std::vector<BasketLine> Lines() const;
  // Runs fn on the lines while no line can be added, changed or removed: for
  // a write elsewhere that must not race the basket (deleting what a line
  // sells). fn must not call back into this service.
  Status WithLinesHeld(const std::function<Status(const std::vector<BasketLine>&)>& fn) const;
  // Recomputes and answers the view.
  pos::Basket Basket();

  // Removes every line with exactly this SKU, and the cached scans of it.
  void Remove(std::string_view sku);
  // Removes the line with the key; an unknown key changes nothing.
  void RemoveLine(std::string_view line_key);
  // Sets the line's discount and quantity; quantity 0 or less removes it. A
  // gift-voucher line keeps quantity 1 and no discount. Refuses a discount
  // out of bounds (LineDiscountTooLargeError) and a quantity that is not a
  // number; an unknown key changes nothing and is no error.
  Status UpdateLineByKey(std::string_view line_key, Money discount, double qty);
  // The same only while the line still has the discount and quantity the
  // caller read: ErrBasketLineChanged otherwise, and for an unknown key.
  Status UpdateLineByKeyIf(std::string_view line_key, Money read_discount, double read_qty, Money discount,
                           double qty);

  // --- The sale -----------------------------------------------------------------

  // An amount off the sale. ErrNegativeSaleDiscount below zero, and
  // money::ErrAmountOutOfRange beyond money::kMaxAmountMinor: nothing changed.
  Status SetDiscount(Money amount);
  // A percentage off the goods, in basis points (10000 = 100 %), rounded up
  // to the minor unit. ErrNegativeSaleDiscount below zero, nothing changed.
  Status SetDiscountPercent(int64_t bp);
  // Recomputes and answers the sale discount as applied.
  Money SaleDiscount();
  std::string CustomerID() const;
  // Set the customer without a recomputation; a computation running outside
  // the lock meanwhile starts over, so no view shows the old customer.
  void SetCustomerID(std::string_view id);
  void SetCustomer(std::string_view id, std::string_view name);
  // The voucher being redeemed, shown until the basket is reset.
  void SetPendingVoucher(std::string_view voucher_id, Money balance);
  std::string OrderType() const;
  // "takeaway", or eat-in for anything else, for the basket and every line;
  // a basket left without an eat-in line loses its table.
  pos::Basket SetOrderType(std::string_view order_type);
  bool HasDineInLine() const;
  std::string TableID() const;
  std::string TableLabel() const;
  // Binds the table while the basket has an eat-in line; otherwise clears it.
  pos::Basket SetTable(std::string_view table_id, std::string_view label);
  pos::Basket ClearTable();
  // Clears the sale: lines, totals, discount, customer, order type, table,
  // age checks, scan cache, tender attempt and lock, held origin and order
  // data. Configuration, resolver and askers stay. Pending payment legs are
  // handed to the abandoned-tender handler with the reason, after the lock
  // is released; the caller waits for it.
  void ResetBecause(const AbandonReason& reason);
  // Clears the sale only when it is still the one the caller saw: the lines
  // (add-by-hand lines included) number `expected_lines` and the total is
  // `expected_total`. Answers the snapshot taken just before the clear, or
  // ErrBasketLineChanged with nothing cleared. Pending legs are handed off
  // as for ResetBecause, with the reason kAbandonCleared. record, when
  // given, runs with the snapshot just before the clear and the number of
  // the basket's last change before it (KeptSeq: the kept copy on disk is
  // settled as of it in the record's own transaction), under the basket's
  // lock (it must not call back into this service): its failure is the
  // answer and nothing is cleared, so a clear is never without its record.
  Result<BasketSnapshot> ResetAndSnapshotIf(
      size_t expected_lines, Money expected_total,
      const std::function<Status(const BasketSnapshot&, uint64_t change)>& record = {});

  // --- Tax and charges ----------------------------------------------------------

  // Installs the plug-in tax-rate asker (or none) and recomputes.
  void SetTaxRateAsker(std::shared_ptr<TaxRateAsker> asker);
  // Installs the plug-in charge-policy asker (or none) and recomputes.
  void SetChargePolicyAsker(std::shared_ptr<ChargePolicyAsker> asker);
  // The installed asker's policy, asked outside the lock; nothing without one.
  std::optional<pos::ChargePolicy> ChargePolicy() const;
  // The rate the totals use for the line; Broken tells callers that take
  // payment to refuse it. The asker is asked with the lock held.
  LineTaxRate EffectiveLineTaxRateBP(const BasketLine& line) const;

  // --- Age checks and gift vouchers -------------------------------------------

  // Records an "accepted" or "refused" check for the item of an age-restricted
  // line; a later check of the same item replaces it in its place. Totals are
  // not recomputed.
  AgeCheckOutcome RecordAgeCheck(std::string_view line_key, std::string_view outcome, std::string_view cashier_id);
  // One per checked item, in the order of each item's first check.
  std::vector<AgeCheck> AgeChecks() const;
  // Flags the lines of these items as age-restricted (never unflags).
  void MarkAgeRestricted(const std::set<std::string>& item_ids);
  // Adds a line selling a voucher of this value under the gift-voucher item's
  // resolved line. Its code and holder are trimmed, an empty purpose is for
  // any purchase; a code may be sold once per sale (letter case ignored).
  Result<pos::Basket> AddGiftVoucherLine(BasketLine item_line, Money value, GiftVoucherLine voucher);
  bool HasGiftVoucherCode(std::string_view code) const;

  // --- Tender state ---------------------------------------------------------------
  // Edits and a tender exclude each other, abandons (reset, park, restore)
  // and a tender's commit exclude each other; the two waits end after
  // kTenderWait. Refusals are false answers that leave nothing changed.

  static constexpr std::chrono::seconds kTenderWait{10};

  // false while a tender is in flight or the basket is locked on a tender
  // (a payment of open outcome: HasPendingTender); else one more edit runs.
  bool BeginBasketEdit();
  void EndBasketEdit();
  // Marks the tender in flight and waits for running edits; false when one
  // is in flight already or the edits outlast the wait (the mark is cleared).
  bool TryBeginTender();
  void EndTender();
  bool TenderInFlight() const;
  // false while a tender commits; else one more abandon runs.
  bool BeginAbandon();
  void EndAbandon();
  // Marks the commit after running abandons end, while attempt_id is still
  // the basket's attempt; false (mark cleared) otherwise.
  bool BeginTenderCommit(std::string_view attempt_id);
  void EndTenderCommit();
  // The current attempt id, a new random UUID when there is none.
  std::string TenderAttemptID();
  bool TenderAttemptIs(std::string_view attempt_id) const;
  // While attempt_id is current: drops it, the lock and the pending legs.
  bool RotateTenderAttemptIDIf(std::string_view attempt_id);
  // The signature of the tender the basket is locked on; "" for none.
  std::string TenderLock() const;
  // The tender the basket is locked on, whole: what "ask the card again"
  // asks; empty for none.
  TenderRecord LockedTender() const;
  // Locks the basket on tender and records legs under it, merged with those
  // already pending under the same signature.
  void LockTender(TenderRecord tender, std::vector<CapturedLeg> captured, std::vector<UnknownLeg> unknown);
  // The tender last asked of this sale, whole, as TenderBasket recorded it
  // before it went for the money: what a panel's "Try again" asks once a tap
  // payment was not paid or could not start and the lock is gone. Forgotten
  // as soon as the sale may have changed (an edit begins, a reset, a park, a
  // restore), so it is only ever asked again of the sale it was asked for.
  void NoteTenderAsked(TenderRecord tender);
  TenderRecord TenderAsked() const;
  pos::PendingTender PendingTender() const;
  // Takes the pending legs and clears them and the lock.
  pos::PendingTender SettleTender();
  bool HasPendingTender() const;
  // A leg of open outcome is pending (the held-payment or tap panel shows
  // it): the sale may be paid by it already, so it leaves the basket only
  // through that tender or a clear, never parked without it.
  bool HeldOnOpenPayment() const;
  // The legs whose captures were never handed to the abandoned-tender handler.
  std::vector<CapturedLeg> NotHandedOff(const std::vector<CapturedLeg>& legs) const;
  // The keys of legs whose authorisation the tender gave back are spent: no
  // plug-in is asked under one again, since a provider that keeps one charge
  // per key would answer the approval that was given back and charge nothing.
  void SpendLegKeys(const std::vector<CapturedLeg>& given_back);
  // A key a provider declined is spent too: a provider that keeps its answer
  // per key would decline the card's next try (money on the account now, a
  // card tapped again) without asking the bank.
  void SpendLegKey(const std::string& declined);
  // key, or for a spent key the first of key ":2", ":3" … that is not; the
  // same on every try until one of them is spent.
  std::string UnspentLegKey(std::string key) const;
  void MarkTapPaid(std::string_view request_id, std::string_view brand, std::string_view last4);
  void SetTapReason(std::string_view request_id, std::string_view reason);
  void SetAbandonedTenderHandler(std::shared_ptr<const AbandonedTenderHandler> handler);
  // Drops the attempt and the legs, handing them off (the caller waits).
  void AbandonTender(const AbandonReason& reason);
  // The tender asks a payment plug-in for a leg now: until EndLegUnderWay the
  // leg and what the tender took before it are what the basket keeps of its
  // payment, written to disk (by a kept basket) before this returns, so that
  // a till stopped or killed before the answer comes back with them.
  void NoteLegUnderWay(LegUnderWay leg);
  void EndLegUnderWay();
  // The tender a start found kept with this basket's lines: its attempt,
  // spent keys, lock and legs, a leg that was under way as one of open
  // outcome (TenderAfterStop). Nothing changes for an empty one.
  void RestoreKeptTender(const KeptTender& tender);
  // The last hand-off's result, once.
  std::optional<AbandonResult> TakeAbandonNotice();

  // --- Held sales and orders ----------------------------------------------------------

  // Recomputes and answers the basket as a held-sale snapshot.
  BasketSnapshot Snapshot();
  // Replaces the basket by the snapshot, remembering where it came from;
  // legs pending on the replaced basket are handed off afterwards.
  void RestoreHeld(std::string_view id, std::string_view label, std::string_view created_at, bool claimed,
                   bool primary_synced, const BasketSnapshot& snap);
  pos::HeldOrigin HeldOrigin() const;
  std::string OrderDisplayNo() const;
  std::string OrderTrackingToken() const;
  std::string CustomerLocale() const;
  void SetCustomerLocale(std::string_view locale);
  void DismissAddByHand();
  // A sale is in progress: a line or a line to key by hand.
  bool HasItemsOrByHand() const;
  // Who works on the sale in progress: the user of the last sale-screen
  // request that changed it. Noted only while a sale is in progress; empty
  // again once the basket is cleared, parked or sold. A lock parks the sale
  // only for its holder, never for someone signed in elsewhere.
  void NoteHolder(std::string_view user_id);
  std::string Holder() const;

  // --- The basket kept on disk ---------------------------------------------------------

  // From now on every change of the basket is numbered after floor (the
  // number its kept copy on disk holds) and wakes keeper.
  void KeepWith(std::shared_ptr<BasketKeeper> keeper, uint64_t floor);
  // The keeper, or null for a basket that is not kept.
  std::shared_ptr<BasketKeeper> Keeper() const;
  KeptState KeptNow() const;
  // Writes the basket to disk now through its keeper, if it has one.
  void KeepNow();
  // The number of the basket's last change.
  uint64_t KeptSeq() const;

  // Tests only: a shorter wait for the tender guards.
  void setTenderWaitForTest(std::chrono::milliseconds wait);

 private:
  using Lock = std::unique_lock<std::mutex>;

  // Takes the pending legs off the basket with the attempt and the lock,
  // noting the captures as handed off.
  pos::PendingTender takePendingLocked();
  // Gives dropped legs to the handler; called without the lock.
  void handOff(const AbandonReason& reason, const pos::PendingTender& legs);
  BasketSnapshot snapshotLocked(Lock& lk);
  // The snapshot of the basket as last committed, without a recomputation.
  BasketSnapshot snapshotOfLocked() const;
  // A change: numbered, and its keeper woken.
  void changedLocked();
  KeptTender keptTenderLocked() const;
  pos::PendingTender restoreHeldLocked(Lock& lk, std::string_view id, std::string_view label,
                                       std::string_view created_at, bool claimed, bool primary_synced,
                                       const BasketSnapshot& snap);

  // Each ...Locked member runs with mu_ held through lk; recomputeLocked may
  // release and retake it.
  // resolved: the code's resolution when the caller made it, else null (the
  // resolver is asked).
  bool scanLocked(Lock& lk, std::string_view code, double qty, const CodeResolution* resolved);
  void mergeLocked(Lock& lk, BasketLine line);
  void removeByKeyLocked(Lock& lk, std::string_view line_key);
  void afterRemovalLocked(Lock& lk);
  Status updateLineLocked(Lock& lk, BasketLine& line, Money discount, double qty);
  void forgetCachedScansLocked(std::string_view sku);
  bool hasDineInLocked() const;
  void resetLocked();

  // refresh: only to show the basket, which has not changed itself; such a
  // computation starts none running over.
  void recomputeLocked(Lock& lk, bool refresh = false);
  // The totals brought up to date for a view of a basket left as it was.
  void showLocked(Lock& lk);
  // The askers' stamps (plugin_asks.h), each 0 when it cannot tell.
  std::pair<uint64_t, uint64_t> askerStampsLocked() const;
  TotalsInput totalsInputLocked();
  void commitLocked(TotalsInput& in, const Totals& t);
  // The committed view with the tender's tap panel.
  pos::Basket viewLocked() const;

  mutable std::mutex mu_;
  pos::Config cfg_;
  // The view as last committed, with the view-only fields screens and other
  // operations put there.
  pos::Basket basket_;
  // Set before the basket is shared and never changed: read without mu_.
  const std::shared_ptr<PriceResolver> resolver_;
  std::vector<BasketLine> lines_;  // in the order they were added
  // The line list the stored view held before the last commit, kept so the
  // next computation copies the lines into storage it already has rather
  // than allocating every text of every line again.
  std::vector<BasketLine> spare_lines_;
  // Lines resolved earlier in this sale, by trimmed code, without line keys.
  std::unordered_map<std::string, BasketLine> scan_cache_;
  std::unordered_set<std::string> no_sellable_variants_;
  std::string discount_type_;  // "", "amount" or "percent"
  Money discount_value_;       // never negative
  int64_t discount_percent_bp_ = 0;  // never negative
  std::string customer_id_;
  std::string customer_name_;
  std::string order_type_;  // "takeaway" or empty; nothing else is stored
  bool order_type_chosen_ = false;
  std::string table_id_;
  std::string table_label_;
  std::shared_ptr<TaxRateAsker> tax_asker_;
  std::shared_ptr<ChargePolicyAsker> charge_asker_;
  // The generation of the basket state, for totals computed outside mu_.
  uint64_t gen_ = 0;
  // The generation and the askers' stamps of the totals committed last:
  // while all are as they were, showing the basket computes nothing.
  std::optional<uint64_t> settled_gen_;
  std::pair<uint64_t, uint64_t> settled_stamps_;
  std::unordered_map<std::string, AgeCheck> age_checks_;  // by item id
  std::vector<std::string> age_check_order_;

  // Tender state.
  std::chrono::milliseconds tender_wait_ = kTenderWait;
  std::string tender_attempt_id_;
  // The tender the basket is locked on; empty when it is locked on none.
  TenderRecord tender_lock_;
  // The tender last asked of the sale as it stands (NoteTenderAsked).
  TenderRecord tender_asked_;
  bool tender_in_flight_ = false;
  int basket_edits_ = 0;
  bool committing_ = false;
  int abandons_ = 0;
  // Signalled when basket_edits_ or abandons_ returns to 0.
  std::condition_variable idle_;
  pos::PendingTender pending_;
  std::shared_ptr<const AbandonedTenderHandler> abandon_handler_;
  std::optional<AbandonResult> abandon_notice_;
  std::unordered_set<std::string> handed_off_;
  std::unordered_set<std::string> spent_leg_keys_;
  std::optional<LegUnderWay> under_way_;

  // Where the basket came from, and who works on it.
  pos::HeldOrigin held_origin_;
  std::string holder_;

  // The kept copy on disk: its keeper and the number of the last change.
  std::shared_ptr<BasketKeeper> keeper_;
  uint64_t kept_seq_ = 0;
  std::string display_no_;
  std::string tracking_token_;
  std::string customer_locale_;
  std::vector<ByHandLine> add_by_hand_;
};

// A basket with this configuration and resolver (may be null), no askers.
std::unique_ptr<Service> NewServiceWithResolver(Config cfg, std::shared_ptr<PriceResolver> resolver);

}  // namespace cv::pos
