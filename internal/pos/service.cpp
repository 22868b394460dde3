/*
 * Keeps a live basket: its lines, discount, customer, table and order type, with caches that spare
 * repeated look-ups. Scans, added lines and removals change lines_ and then recompute, which
 * settles the basket_ that callers are shown. The state is guarded by mu_; methods ending in
 * Locked expect it held, and a recompute may give it up for a while, so changes that belong
 * together are made before it. A reset takes the pending tender out under the lock and hands it
 * off after releasing it. A list of all services lets the catalogue ask whether an item is on a
 * line.
 */
#include "internal/pos/service.h"

#include <mutex>
#include <set>

#include "internal/catalog/item_delete.h"
#include "internal/money/amount_bound.h"

#include <algorithm>
#include <cmath>

#include "internal/base/text.h"
#include "internal/pos/line_key.h"

namespace cv::pos {

// Returned by UpdateLineByKeyIf and ResetAndSnapshotIf when the basket is no longer what the
// caller read; the refused edit or reset is not made.
const Error ErrBasketLineChanged("basket line changed since it was read");
const Error ErrNegativeSaleDiscount("sale discount cannot be below zero");
const Error ErrQuantityNotFinite("quantity must be a finite number");

namespace {

std::string_view trimCode(std::string_view code) { return TrimUnicodeSpace(code); }

// A quantity a scan or a new line may take: anything not above 0 is 1.
double scanQty(double qty) { return qty > 0 && std::isfinite(qty) ? qty : 1; }

// The code must not be empty: a line that lacks a SKU, an item or a variant would match it. The
// callers here check that first.
bool namesCode(const BasketLine& l, std::string_view code) {
  return l.SKU == code || l.ItemID == code || l.VariantID == code;
}

// Whether a line absorbs a new one: the same product by its non-empty SKU, or
// else by its item and variant. Lines that carry neither (a resolver's line
// for an "item:" code has no SKU) never meet on empty texts alone.
bool sameProduct(const BasketLine& a, const BasketLine& b) {
  // Equal SKUs are enough, whatever the item ids say. Two different SKUs do not keep lines apart,
  // though: the item and the variant are compared next.
  if (!a.SKU.empty() && a.SKU == b.SKU) return true;
  if (a.ItemID.empty() && a.VariantID.empty()) return false;
  return a.ItemID == b.ItemID && a.VariantID == b.VariantID;
}

}  // namespace

namespace {

// Every live basket of the process, for the catalogue's guard: an item on a
// line being rung up must not be deleted under it.
std::mutex g_live_mu;
// Never destroyed: a till kept in a static made before the first till ends
// after every other static of the process, and still leaves the set then.
std::set<const Service*>& liveServices() {
  static auto* live = new std::set<const Service*>;
  return *live;
}

// The guard holds g_live_mu while HoldsItem takes each basket's mu_. That fixes the lock order:
// code that holds a mu_ must not ask for g_live_mu, or the two could wait for each other.
void installBasketGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    catalog::SetLiveBasketGuard(
        [](const Context&, std::string_view item_id, std::span<const std::string> variants) -> Result<bool> {
          // Held through the whole walk, since a destructor needs it to leave the set; no service
          // can go away while it is being asked.
          std::lock_guard lk(g_live_mu);
          for (const Service* s : liveServices()) {
            if (s->HoldsItem(item_id, variants)) return true;
          }
          return false;
        });
  });
}

}  // namespace

Service::Service(pos::Config cfg, std::shared_ptr<PriceResolver> resolver)
    : cfg_(cfg), resolver_(std::move(resolver)) {
  installBasketGuard();
  // Entered last, when every member is built, because another thread's guard may call HoldsItem as
  // soon as the pointer is in the set.
  std::lock_guard lk(g_live_mu);
  liveServices().insert(this);
}

Service::~Service() {
  // Runs before the members are destroyed and waits for a guard in progress, so the guard never
  // meets a half-destroyed basket.
  std::lock_guard lk(g_live_mu);
  liveServices().erase(this);
}

// Empty ids never match, so a line without an item or a variant holds nothing back. A match on any
// one of the variants is enough, even where the line's item id differs.
bool Service::HoldsItem(std::string_view item_id, std::span<const std::string> variant_ids) const {
  std::lock_guard lk(mu_);
  for (const auto& line : basket_.Lines) {
    if (!line.ItemID.empty() && line.ItemID == item_id) return true;
    for (const auto& v : variant_ids) {
      if (!line.VariantID.empty() && line.VariantID == v) return true;
    }
  }
  return false;
}

std::unique_ptr<Service> NewServiceWithResolver(Config cfg, std::shared_ptr<PriceResolver> resolver) {
  return std::make_unique<Service>(cfg, std::move(resolver));
}

pos::Config Service::Config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

void Service::SetConfig(pos::Config cfg) {
  Lock lk(mu_);
  cfg_ = cfg;
  recomputeLocked(lk);
}

// --- Scans -------------------------------------------------------------------

pos::Basket Service::Scan(std::string_view code) { return ScanQtyWithResult(code, 1).View; }

ScanOutcome Service::ScanQtyWithResult(std::string_view code, double qty) {
  Lock lk(mu_);
  const bool found = scanLocked(lk, code, qty, nullptr);
  return {viewLocked(), found};
}

// Takes a resolution the caller has already made, so the resolver is not asked under the lock. A
// cached scan of the same code still comes first, and a resolution without a line falls through to
// the basket's own lines.
ScanOutcome Service::ScanResolvedWithResult(std::string_view code, double qty, const CodeResolution& resolved) {
  Lock lk(mu_);
  const bool found = scanLocked(lk, code, qty, &resolved);
  return {viewLocked(), found};
}

// Tries the cache, then the resolver or the given resolution, then the lines already in the
// basket. It returns true only when a quantity or a line was added; otherwise the basket is merely
// brought up to date for showing.
bool Service::scanLocked(Lock& lk, std::string_view raw_code, double qty, const CodeResolution* resolved) {
  qty = scanQty(qty);
  const std::string_view code = trimCode(raw_code);
  if (!code.empty()) {
    if (auto it = scan_cache_.find(std::string(code)); it != scan_cache_.end()) {
      BasketLine line = it->second;
      // A code that carries its quantity keeps it: a label for 0.5 adds 0.5 whatever was asked,
      // while a plain item scanned with 3 adds 3. The same holds for a freshly resolved line
      // below.
      if (!line.QtyFromCode) line.Qty = qty;
      // The basket's order type may have changed since the line was cached, so the present one is
      // set on each scan.
      line.OrderType = order_type_;
      mergeLocked(lk, std::move(line));
      return true;
    }
    std::optional<BasketLine> asked;
    // Not asked when a resolution was passed in, even one that found nothing.
    if (!resolved && resolver_) asked = resolver_->Resolve(code);
    const std::optional<BasketLine>& found = resolved ? resolved->Line : asked;
    if (found) {
      if (found->IsGiftVoucherItem()) {
        // Gift vouchers are sold with their number and value, never by a scan.
        showLocked(lk);
        return false;
      }
      BasketLine line = *found;
      if (!line.QtyFromCode) line.Qty = qty;
      line.OrderType = order_type_;
      // Remembered before the merge recomputes (which may give up the lock),
      // so the cache and the lines change together.
      if (scan_cache_.size() >= kScanCacheLimit) scan_cache_.erase(scan_cache_.begin());
      BasketLine cached = line;
      // Without a key of its own, each later scan gets a new one in mergeLocked. A cached key
      // would be shared by every NoMerge line made from this entry, and an edit by key could not
      // tell them apart.
      cached.LineKey.clear();
      cached.ModSig.Clear();
      scan_cache_.emplace(std::string(code), std::move(cached));
      mergeLocked(lk, std::move(line));
      return true;
    }
    // The catalogue does not know the code, but a line may still name it by SKU, item or variant.
    // The line must be on the same side of takeaway as the basket now is.
    auto it = std::find_if(lines_.begin(), lines_.end(), [&](const BasketLine& l) {
      return SameTakeaway(l.OrderType, order_type_) && namesCode(l, code);
    });
    // Lines kept apart and sold gift vouchers do not grow by a scan. Any other takes the quantity
    // on top: 2 and a scan of 3 make 5.
    if (it != lines_.end() && !it->NoMerge && !it->GiftVoucher) {
      it->Qty += qty;
      recomputeLocked(lk);
      return true;
    }
  }
  // Nothing scanned (an empty code shows the basket): nothing changed.
  showLocked(lk);
  return false;
}

// Asks the resolver only and takes no lock; the basket, its cache and its lines are left alone.
std::optional<BasketLine> Service::ResolveBase(std::string_view code) const {
  code = trimCode(code);
  if (code.empty() || !resolver_) return std::nullopt;
  return resolver_->Resolve(code);
}

std::optional<BasketLine> Service::ResolveExact(std::string_view code) const {
  code = trimCode(code);
  if (code.empty() || !resolver_) return std::nullopt;
  // A resolver that does not offer exact look-ups is asked in its plain way, so whether names
  // match is then up to it.
  if (auto* exact = dynamic_cast<ExactResolver*>(resolver_.get())) return exact->ResolveExact(code);
  return resolver_->Resolve(code);
}

// Uses the most telling interface the resolver has: CodeResolver answers everything at once,
// ExactResolver is asked exactly first and by name second, and a plain resolver is simply asked.
CodeResolution Service::ResolveCode(std::string_view code, bool allow_name) const {
  code = trimCode(code);
  if (code.empty() || !resolver_) return {};
  if (auto* one = dynamic_cast<CodeResolver*>(resolver_.get())) return one->ResolveCode(code, allow_name);
  auto* exact = dynamic_cast<ExactResolver*>(resolver_.get());
  // A plain resolver cannot say how it found the line, so the answer does not claim a match by
  // name, and allow_name has no effect.
  if (!exact) return {resolver_->Resolve(code), false};
  if (auto line = exact->ResolveExact(code)) return {std::move(line), false};
  if (!allow_name) return {};
  // The exact look-up has just missed, so what is found now counts as found by name, and the flag
  // says so.
  auto line = resolver_->Resolve(code);
  return {line, line.has_value()};
}

void Service::mergeLocked(Lock& lk, BasketLine line) {
  // The line comes from outside: whatever it cached is not to be trusted.
  line.ModSig.Clear();
  if (line.NoMerge) {
    // A key that came with the line is kept; a new one is made only where there is none, so every
    // line can be edited by its key.
    if (line.LineKey.empty()) line.LineKey = NewLineKey();
    lines_.push_back(std::move(line));
    recomputeLocked(lk);
    return;
  }
  line.OrderType = std::string(NormalizeOrderType(line.OrderType));
  // Taken before the loop, because a match moves the line's modifiers out.
  const std::string& sig = line.ModSig.Get(line.Modifiers);
  for (auto& l : lines_) {
    if (l.NoMerge || l.OrderType != line.OrderType || !sameProduct(l, line)) continue;
    // The same product with other modifiers stays a line of its own.
    if (l.ModSig.Get(l.Modifiers) != sig) continue;
    // The line keeps its key, SKU, discount, order type, kitchen state,
    // age flag, item type and voucher; price and naming follow the catalogue's
    // latest word.
    l.Qty += line.Qty;
    l.Name = std::move(line.Name);
    // The price holds for the whole line: 2 at 150 and 1 at 160 become 3 at 160.
    l.PriceCents = line.PriceCents;
    l.TaxRateBP = line.TaxRateBP;
    l.TaxCodeID = std::move(line.TaxCodeID);
    l.ItemID = std::move(line.ItemID);
    l.VariantID = std::move(line.VariantID);
    l.IsWeighed = line.IsWeighed;
    l.SetModifiers(std::move(line.Modifiers));
    l.QtyFromCode = line.QtyFromCode;
    // A newcomer without a picture does not wipe out the one the line has.
    if (!line.ImageURL.empty()) l.ImageURL = std::move(line.ImageURL);
    recomputeLocked(lk);
    return;
  }
  if (line.LineKey.empty()) line.LineKey = NewLineKey();
  lines_.push_back(std::move(line));
  recomputeLocked(lk);
}

pos::Basket Service::AddLineWithModifiers(std::vector<SelectedModifier> mods, double qty, BasketLine line) {
  Lock lk(mu_);
  // As with a scan, a gift voucher is not added here; the caller gets the basket unchanged.
  if (line.IsGiftVoucherItem()) return viewLocked();
  if (!line.QtyFromCode) line.Qty = scanQty(qty);
  // The deltas go into the unit price: 300 with deltas of 50 and -20 becomes 330. This has to come
  // before the modifiers are moved into the line.
  for (const auto& m : mods) line.PriceCents = line.PriceCents.Add(Money::FromMinor(m.PriceDeltaMinor));
  line.SetModifiers(std::move(mods));
  line.OrderType = order_type_;
  mergeLocked(lk, std::move(line));
  return viewLocked();
}

bool Service::HasLine(std::string_view code) const {
  code = trimCode(code);
  if (code.empty()) return false;
  std::lock_guard lk(mu_);
  return std::any_of(lines_.begin(), lines_.end(), [&](const BasketLine& l) { return namesCode(l, code); });
}

bool Service::HasScanCache(std::string_view code) const {
  code = trimCode(code);
  if (code.empty()) return false;
  std::lock_guard lk(mu_);
  return scan_cache_.contains(std::string(code));
}

// A mark lasts until the basket is reset. The id is trimmed only to see whether it is blank; it is
// stored and looked up as given.
bool Service::HasNoSellableVariants(std::string_view item_id) const {
  if (trimCode(item_id).empty()) return false;
  std::lock_guard lk(mu_);
  return no_sellable_variants_.contains(std::string(item_id));
}

void Service::MarkNoSellableVariants(std::string_view item_id) {
  if (trimCode(item_id).empty()) return;
  std::lock_guard lk(mu_);
  no_sellable_variants_.emplace(item_id);
}

void Service::SetItemImage(std::string_view item_id, std::string_view url) {
  if (trimCode(item_id).empty()) return;
  Lock lk(mu_);
  bool changed = false;
  for (auto& l : lines_) {
    if (l.ItemID == item_id && l.ImageURL != url) {
      l.ImageURL = std::string(url);
      changed = true;
    }
  }
  // The cached lines change too, else the next scan would bring the old picture back through
  // mergeLocked. They are not shown themselves, so they alone call for no recompute.
  for (auto& [code, l] : scan_cache_) {
    if (l.ItemID == item_id) l.ImageURL = std::string(url);
  }
  if (changed) recomputeLocked(lk);
}

std::vector<BasketLine> Service::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

// fn sees the lines themselves, with the lock held: they cannot change under it, but the reference
// is good only until it returns, and other calls on this basket wait meanwhile.
Status Service::WithLinesHeld(const std::function<Status(const std::vector<BasketLine>&)>& fn) const {
  std::lock_guard lk(mu_);
  return fn(lines_);
}

pos::Basket Service::Basket() {
  Lock lk(mu_);
  showLocked(lk);
  return viewLocked();
}

void Service::showLocked(Lock& lk) {
  // The askers' answers may have changed without the basket (a plug-in
  // installed, a failed ask): asked again unless both vouch they did not.
  const auto stamps = askerStampsLocked();
  // A setter that only raises gen_, such as SetCustomer, is caught up with here: the numbers
  // differ, so the next showing recomputes.
  if (settled_gen_ != gen_ || !stamps.first || !stamps.second || stamps != settled_stamps_) recomputeLocked(lk, true);
}

// --- Removing and changing lines ----------------------------------------------

void Service::forgetCachedScansLocked(std::string_view sku) {
  // Compares the cached line and not the key it is stored under, so an entry made by a barcode
  // goes as well when its line names the SKU.
  std::erase_if(scan_cache_, [&](const auto& kv) { return namesCode(kv.second, sku); });
}

// Takes every line with this SKU, whatever its modifiers. An empty SKU removes the lines without
// one but leaves the cache alone, where it would match any entry with an empty id.
void Service::Remove(std::string_view sku) {
  Lock lk(mu_);
  std::erase_if(lines_, [&](const BasketLine& l) { return l.SKU == sku; });
  if (!sku.empty()) forgetCachedScansLocked(sku);
  afterRemovalLocked(lk);
}

void Service::RemoveLine(std::string_view line_key) {
  Lock lk(mu_);
  removeByKeyLocked(lk, line_key);
}

// line_key must not point into a line of the basket, since the lines are moved and destroyed while
// it is still compared. The SKUs are copied out for the same reason and used once the lines are
// gone.
void Service::removeByKeyLocked(Lock& lk, std::string_view line_key) {
  std::vector<std::string> skus;
  std::erase_if(lines_, [&](const BasketLine& l) {
    if (l.LineKey != line_key) return false;
    if (!l.SKU.empty()) skus.push_back(l.SKU);
    return true;
  });
  for (const auto& sku : skus) forgetCachedScansLocked(sku);
  afterRemovalLocked(lk);
}

void Service::afterRemovalLocked(Lock& lk) {
  // With no lines left, the basket's own order type decides whether the table stays.
  if (!hasDineInLocked()) {
    table_id_.clear();
    table_label_.clear();
  }
  if (lines_.empty()) {
    // An emptied basket is no longer the held or ordered sale it came from;
    // its discount and customer stay for the next line.
    held_origin_ = {};
    display_no_.clear();
    tracking_token_.clear();
    customer_locale_.clear();
  }
  recomputeLocked(lk);
}

Status Service::UpdateLineByKey(std::string_view line_key, Money discount, double qty) {
  Lock lk(mu_);
  auto it = std::find_if(lines_.begin(), lines_.end(), [&](const BasketLine& l) { return l.LineKey == line_key; });
  // A key that is no longer there is no error here: nothing changes. UpdateLineByKeyIf reports the
  // same case as a changed line.
  if (it == lines_.end()) return Ok();
  return updateLineLocked(lk, *it, discount, qty);
}

// Edits the line only if it is still as the caller read it. If the caller read a quantity of 2 and
// a scan has since made it 3, the edit is refused instead of overwriting the scan.
Status Service::UpdateLineByKeyIf(std::string_view line_key, Money read_discount, double read_qty, Money discount,
                                  double qty) {
  Lock lk(mu_);
  auto it = std::find_if(lines_.begin(), lines_.end(), [&](const BasketLine& l) { return l.LineKey == line_key; });
  if (it == lines_.end() || it->Qty != read_qty || it->LineDiscount != read_discount) {
    return Fail(ErrBasketLineChanged);
  }
  return updateLineLocked(lk, *it, discount, qty);
}

Status Service::updateLineLocked(Lock& lk, BasketLine& line, Money discount, double qty) {
  // Comes first because NaN is not below 0 and would slip past the next line. The discount is then
  // checked against the quantity after that, and before anything is written, so a refusal leaves
  // the line as it was.
  if (!std::isfinite(qty)) return Fail(ErrQuantityNotFinite);
  if (qty < 0) qty = 0;
  if (auto st = CheckLineDiscount(discount, qty, line); !st) return st;
  if (line.GiftVoucher) {
    // A voucher is sold once or removed.
    discount = Money();
    // Any quantity but 0 becomes 1, so 3 and 0.5 both leave a single voucher.
    if (qty != 0) qty = 1;
  }
  line.Qty = qty;
  line.LineDiscount = discount;
  if (qty == 0) {
    // A copy, since line is an element of lines_ and does not outlive the removal.
    const std::string key = line.LineKey;
    removeByKeyLocked(lk, key);
  } else {
    recomputeLocked(lk);
  }
  return Ok();
}

// --- The sale -------------------------------------------------------------------

Status Service::SetDiscount(Money amount) {
  if (amount.IsNegative()) return Fail(ErrNegativeSaleDiscount);
  if (auto b = money::BoundedAmount("discount", amount.Minor()); !b) return Fail(b.error());
  Lock lk(mu_);
  // An amount and a percentage exclude each other: each setter writes the type and clears the
  // other's value.
  discount_type_ = kDiscountAmount;
  discount_value_ = amount;
  discount_percent_bp_ = 0;
  recomputeLocked(lk);
  return Ok();
}

// In basis points: 1000 on a sale of 2000 takes off 200. The rate is what is kept, so the discount
// follows the lines as they change.
Status Service::SetDiscountPercent(int64_t bp) {
  if (bp < 0) return Fail(ErrNegativeSaleDiscount);
  Lock lk(mu_);
  discount_type_ = kDiscountPercent;
  discount_percent_bp_ = bp;
  discount_value_ = Money();
  recomputeLocked(lk);
  return Ok();
}

// Recomputes first, so a percentage comes back as the money it takes off the present lines.
Money Service::SaleDiscount() {
  Lock lk(mu_);
  recomputeLocked(lk);
  return basket_.Discount;
}

std::string Service::CustomerID() const {
  std::lock_guard lk(mu_);
  return customer_id_;
}

void Service::SetCustomerID(std::string_view id) {
  std::lock_guard lk(mu_);
  customer_id_ = std::string(id);
  basket_.CustomerID = customer_id_;
  // Nothing is recomputed here; the raised number makes the next showing do it.
  ++gen_;
}

void Service::SetCustomer(std::string_view id, std::string_view name) {
  std::lock_guard lk(mu_);
  customer_id_ = std::string(id);
  customer_name_ = std::string(name);
  basket_.CustomerID = customer_id_;
  basket_.CustomerName = customer_name_;
  ++gen_;
}

// Kept in basket_ alone and without raising gen_. A reset drops it along with the rest of basket_.
void Service::SetPendingVoucher(std::string_view voucher_id, Money balance) {
  std::lock_guard lk(mu_);
  basket_.VoucherID = std::string(voucher_id);
  basket_.VoucherBalance = balance;
}

std::string Service::OrderType() const {
  std::lock_guard lk(mu_);
  return order_type_;
}

pos::Basket Service::SetOrderType(std::string_view order_type) {
  Lock lk(mu_);
  order_type_ = std::string(NormalizeOrderType(order_type));
  order_type_chosen_ = true;
  // The lines are changed before the check for dine-in, which reads them; the other way round, a
  // change to takeaway would keep the table.
  for (auto& l : lines_) l.OrderType = order_type_;
  if (!hasDineInLocked()) {
    table_id_.clear();
    table_label_.clear();
  }
  recomputeLocked(lk);
  return viewLocked();
}

// Everything but kTakeaway counts as dine-in, an empty order type included, so a basket just reset
// can be given a table before its first line.
bool Service::hasDineInLocked() const {
  if (lines_.empty()) return order_type_ != kTakeaway;
  return std::any_of(lines_.begin(), lines_.end(), [](const BasketLine& l) { return l.OrderType != kTakeaway; });
}

bool Service::HasDineInLine() const {
  std::lock_guard lk(mu_);
  return hasDineInLocked();
}

std::string Service::TableID() const {
  std::lock_guard lk(mu_);
  return table_id_;
}

std::string Service::TableLabel() const {
  std::lock_guard lk(mu_);
  return table_label_;
}

pos::Basket Service::SetTable(std::string_view table_id, std::string_view label) {
  Lock lk(mu_);
  // A basket whose lines are all for takeaway never holds a table.
  if (hasDineInLocked()) {
    table_id_ = std::string(table_id);
    // A label without a table is not kept.
    table_label_ = table_id.empty() ? std::string() : std::string(label);
  } else {
    table_id_.clear();
    table_label_.clear();
  }
  recomputeLocked(lk);
  return viewLocked();
}

pos::Basket Service::ClearTable() {
  Lock lk(mu_);
  table_id_.clear();
  table_label_.clear();
  recomputeLocked(lk);
  return viewLocked();
}

void Service::ResetBecause(const AbandonReason& reason) {
  pos::PendingTender dropped;
  {
    std::lock_guard lk(mu_);
    // Has to come before resetLocked, which clears pending_. The hand-off then runs after the
    // block, without the lock.
    dropped = takePendingLocked();
    resetLocked();
  }
  handOff(reason, dropped);
}

Result<BasketSnapshot> Service::ResetAndSnapshotIf(
    size_t expected_lines, Money expected_total,
    const std::function<Status(const BasketSnapshot&, uint64_t change)>& record) {
  BasketSnapshot snap;
  pos::PendingTender dropped;
  {
    Lock lk(mu_);
    snap = snapshotLocked(lk);
    // Items to be added by hand count as lines: 3 lines and 1 such item match an expected 4. The
    // total is compared as well, so a changed price or quantity is noticed too.
    if (snap.Lines.size() + snap.AddByHand.size() != expected_lines || snap.Total != expected_total) {
      return Fail(ErrBasketLineChanged);
    }
    if (record) {
      // Recorded before the reset and under the same lock: when the record fails, the basket is
      // still whole, and nothing can be added between the record and the reset.
      if (auto st = record(snap, kept_seq_); !st) return Fail(st.error());
    }
    dropped = takePendingLocked();
    resetLocked();
  }
  handOff(std::string(kAbandonCleared), dropped);
  return snap;
}

void Service::resetLocked() {
  // Raised and never set back, so a showing after the reset cannot mistake the emptied basket for
  // the one it last settled.
  ++gen_;
  changedLocked();
  basket_ = {};
  lines_.clear();
  discount_type_.clear();
  discount_value_ = Money();
  discount_percent_bp_ = 0;
  customer_id_.clear();
  customer_name_.clear();
  order_type_.clear();
  order_type_chosen_ = false;
  table_id_.clear();
  table_label_.clear();
  age_checks_.clear();
  age_check_order_.clear();
  // With both caches gone, the next sale asks the resolver for its lines afresh, and an item
  // marked as having no sellable variants has to earn the mark again.
  scan_cache_ = {};
  no_sellable_variants_ = {};
  tender_attempt_id_.clear();
  tender_lock_ = {};
  tender_asked_ = {};
  pending_ = {};
  spent_leg_keys_.clear();
  under_way_.reset();
  held_origin_ = {};
  holder_.clear();
  display_no_.clear();
  tracking_token_.clear();
  customer_locale_.clear();
  add_by_hand_.clear();
}

}  // namespace cv::pos
