// Held-sale snapshots: their JSON, and taking and restoring them on a basket.
#include "internal/pos/hold.h"

#include <nlohmann/json.hpp>

#include "internal/jsonnum/json_number.h"
#include "internal/pos/basket_keeper.h"
#include "internal/pos/line_key.h"
#include "internal/pos/service.h"

namespace cv::pos {

namespace {

using ojson = nlohmann::ordered_json;

// Callers work out v even when keep is false, so it must be valid to compute for a member that is
// then left out.
template <class T>
void putIf(ojson& j, const char* key, const T& v, bool keep) {
  if (keep) j[key] = v;
}

// These member names are spelt unlike the others in the snapshot. lineFrom looks for exactly this
// spelling, so a change here alone would make stored modifiers read back blank.
ojson modifierJSON(const SelectedModifier& m) {
  return ojson{{"GroupID", m.GroupID},
               {"OptionID", m.OptionID},
               {"GroupName", m.GroupName},
               {"OptionName", m.OptionName},
               {"PriceDeltaMinor", m.PriceDeltaMinor}};
}

// The counterpart of lineFrom, so a new member needs a line in both. Members without content are
// left out, and reading then leaves the field as a new SnapshotLine has it. The JSON type keeps
// insertion order, so the order of these statements is the order in the text.
ojson lineJSON(const SnapshotLine& l) {
  ojson j = ojson::object();
  putIf(j, "line_key", l.LineKey, !l.LineKey.empty());
  j["sku"] = l.SKU;
  j["name"] = l.Name;
  j["qty"] = jsonnum::ShortestNumber(l.Qty);
  j["price_cents"] = l.PriceCents.Minor();
  putIf(j, "line_discount", l.LineDiscount.Minor(), !l.LineDiscount.IsZero());
  putIf(j, "image_url", l.ImageURL, !l.ImageURL.empty());
  putIf(j, "item_id", l.ItemID, !l.ItemID.empty());
  putIf(j, "variant_id", l.VariantID, !l.VariantID.empty());
  putIf(j, "tax_rate_bp", l.TaxRateBP, l.TaxRateBP != 0);
  putIf(j, "is_weighed", true, l.IsWeighed);
  putIf(j, "tax_code_id", l.TaxCodeID, !l.TaxCodeID.empty());
  if (!l.Modifiers.empty()) {
    ojson mods = ojson::array();
    for (const auto& m : l.Modifiers) mods.push_back(modifierJSON(m));
    j["modifiers"] = std::move(mods);
  }
  putIf(j, "qty_from_code", true, l.QtyFromCode);
  putIf(j, "no_merge", true, l.NoMerge);
  putIf(j, "order_type", l.OrderType, !l.OrderType.empty());
  putIf(j, "kitchen_sent_qty", jsonnum::ShortestNumber(l.KitchenSentQty), l.KitchenSentQty != 0);
  putIf(j, "age_restricted", true, l.AgeRestricted);
  // The code is written even when empty, and the object whenever the line has a voucher, so a
  // voucher line comes back as one.
  if (l.GiftVoucher) {
    ojson g = {{"code", l.GiftVoucher->Code}};
    putIf(g, "holder_label", l.GiftVoucher->HolderLabel, !l.GiftVoucher->HolderLabel.empty());
    putIf(g, "purpose", l.GiftVoucher->Purpose, !l.GiftVoucher->Purpose.empty());
    putIf(g, "top_up", true, l.GiftVoucher->TopUp);
    j["gift_voucher"] = std::move(g);
  }
  putIf(j, "item_type", l.ItemType, !l.ItemType.empty());
  return j;
}

// The member's value when present and not null.
template <class T>
void read(const nlohmann::json& j, const char* key, T& out) {
  // A missing or null member leaves out as it was. A value of the wrong type, such as a string for
  // a number, makes get throw, which the two Unmarshal functions turn into an error.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

// Unlike read, this sets out even when the member is missing: the amount is then zero.
void readMoney(const nlohmann::json& j, const char* key, Money& out) {
  int64_t v = 0;
  read(j, key, v);
  out = Money::FromMinor(v);
}

// Both callers check that j is an object and catch the exceptions read can throw. A modifiers
// member that is no list, or a gift_voucher that is no object, is passed over without an error.
SnapshotLine lineFrom(const nlohmann::json& j) {
  SnapshotLine l;
  read(j, "line_key", l.LineKey);
  read(j, "sku", l.SKU);
  read(j, "name", l.Name);
  read(j, "qty", l.Qty);
  readMoney(j, "price_cents", l.PriceCents);
  readMoney(j, "line_discount", l.LineDiscount);
  read(j, "image_url", l.ImageURL);
  read(j, "item_id", l.ItemID);
  read(j, "variant_id", l.VariantID);
  read(j, "tax_rate_bp", l.TaxRateBP);
  read(j, "is_weighed", l.IsWeighed);
  read(j, "tax_code_id", l.TaxCodeID);
  if (auto it = j.find("modifiers"); it != j.end() && it->is_array()) {
    for (const auto& m : *it) {
      SelectedModifier s;
      read(m, "GroupID", s.GroupID);
      read(m, "OptionID", s.OptionID);
      read(m, "GroupName", s.GroupName);
      read(m, "OptionName", s.OptionName);
      read(m, "PriceDeltaMinor", s.PriceDeltaMinor);
      l.Modifiers.push_back(std::move(s));
    }
  }
  read(j, "qty_from_code", l.QtyFromCode);
  read(j, "no_merge", l.NoMerge);
  read(j, "order_type", l.OrderType);
  read(j, "kitchen_sent_qty", l.KitchenSentQty);
  read(j, "age_restricted", l.AgeRestricted);
  if (auto it = j.find("gift_voucher"); it != j.end() && it->is_object()) {
    GiftVoucherLine g;
    read(*it, "code", g.Code);
    read(*it, "holder_label", g.HolderLabel);
    read(*it, "purpose", g.Purpose);
    read(*it, "top_up", g.TopUp);
    l.GiftVoucher = std::move(g);
  }
  read(j, "item_type", l.ItemType);
  return l;
}

// The payload may be embedded in pages; these three never appear outside
// strings in JSON, so their escapes can be applied to the whole text.
std::string escapedDump(const ojson& j) {
  // Bytes that are not UTF-8 become U+FFFD. With the default handler dump would throw, and one bad
  // byte in a name would stop the whole snapshot from being written.
  std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// "Tea" with the modifiers "Milk" and "Sugar" gives "Tea (Milk, Sugar)".
std::string ByHandLine::Label() const {
  if (Modifiers.empty()) return Name;
  std::string out = Name + " (";
  for (size_t i = 0; i < Modifiers.size(); ++i) out += (i ? ", " : "") + Modifiers[i];
  return out + ")";
}

// Never negative: when 3 were sent and the line now holds 2, nothing is pending.
double KitchenPendingQty(const BasketLine& line) {
  double rest = line.Qty - line.KitchenSentQty;
  return rest > 0 ? rest : 0;
}

std::string MarshalSnapshot(const BasketSnapshot& s) {
  ojson j = ojson::object();
  // The lines member is written even for an empty basket, as null, which UnmarshalSnapshot reads
  // as no lines. The total is likewise written even when zero.
  if (s.Lines.empty()) {
    j["lines"] = nullptr;
  } else {
    ojson lines = ojson::array();
    for (const auto& l : s.Lines) lines.push_back(lineJSON(l));
    j["lines"] = std::move(lines);
  }
  putIf(j, "discount_type", s.DiscountType, !s.DiscountType.empty());
  putIf(j, "discount_value", s.DiscountValue.Minor(), !s.DiscountValue.IsZero());
  putIf(j, "discount_percent_bp", s.DiscountPercentBP, s.DiscountPercentBP != 0);
  putIf(j, "customer_id", s.CustomerID, !s.CustomerID.empty());
  putIf(j, "customer_name", s.CustomerName, !s.CustomerName.empty());
  putIf(j, "order_type", s.OrderType, !s.OrderType.empty());
  putIf(j, "table_id", s.TableID, !s.TableID.empty());
  putIf(j, "table_label", s.TableLabel, !s.TableLabel.empty());
  j["total"] = s.Total.Minor();
  putIf(j, "display_no", s.DisplayNo, !s.DisplayNo.empty());
  putIf(j, "tracking_token", s.TrackingToken, !s.TrackingToken.empty());
  putIf(j, "customer_locale", s.CustomerLocale, !s.CustomerLocale.empty());
  if (!s.AddByHand.empty()) {
    ojson lines = ojson::array();
    for (const auto& b : s.AddByHand) {
      ojson o = {{"name", b.Name}, {"qty", jsonnum::ShortestNumber(b.Qty)}};
      if (!b.Modifiers.empty()) o["modifiers"] = b.Modifiers;
      lines.push_back(std::move(o));
    }
    j["add_by_hand"] = std::move(lines);
  }
  return escapedDump(j);
}

// Uses the same member rules and escapes as a line within a whole snapshot, so
// UnmarshalSnapshotLine can read it back.
std::string MarshalSnapshotLine(const SnapshotLine& l) { return escapedDump(lineJSON(l)); }

Result<SnapshotLine> UnmarshalSnapshotLine(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return Fail(Error("held sale snapshot: a line must be an object"));
    return lineFrom(j);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("held sale snapshot line: {}", e.what()));
  }
}

Result<BasketSnapshot> UnmarshalSnapshot(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return Fail(Error("held sale snapshot: not a JSON object"));
    BasketSnapshot s;
    if (auto it = j.find("lines"); it != j.end() && !it->is_null()) {
      // A lines member of another type fails the whole text, so a sale does not come back without
      // its goods and without a word.
      if (!it->is_array()) return Fail(Error("held sale snapshot: lines must be a list"));
      for (const auto& l : *it) {
        // Looking up a member of a non-object finds nothing, so without this check a stray number
        // in the list would become a blank line.
        if (!l.is_object()) return Fail(Error("held sale snapshot: a line must be an object"));
        s.Lines.push_back(lineFrom(l));
      }
    }
    read(j, "discount_type", s.DiscountType);
    readMoney(j, "discount_value", s.DiscountValue);
    read(j, "discount_percent_bp", s.DiscountPercentBP);
    read(j, "customer_id", s.CustomerID);
    read(j, "customer_name", s.CustomerName);
    read(j, "order_type", s.OrderType);
    read(j, "table_id", s.TableID);
    read(j, "table_label", s.TableLabel);
    readMoney(j, "total", s.Total);
    read(j, "display_no", s.DisplayNo);
    read(j, "tracking_token", s.TrackingToken);
    read(j, "customer_locale", s.CustomerLocale);
    // Laxer than the lines above: a value that is not a list is skipped without an error.
    if (auto it = j.find("add_by_hand"); it != j.end() && it->is_array()) {
      for (const auto& b : *it) {
        ByHandLine l;
        read(b, "name", l.Name);
        read(b, "qty", l.Qty);
        read(b, "modifiers", l.Modifiers);
        s.AddByHand.push_back(std::move(l));
      }
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("held sale snapshot: {}", e.what()));
  }
}

// --- The basket's side ---------------------------------------------------------------

BasketSnapshot Service::Snapshot() {
  Lock lk(mu_);
  return snapshotLocked(lk);
}

// Recomputes first because the snapshot copies basket_.Total, which has to match the lines copied
// with it.
BasketSnapshot Service::snapshotLocked(Lock& lk) {
  recomputeLocked(lk);
  return snapshotOfLocked();
}

// Changes nothing and recomputes nothing, so the total is the one last worked out. The caller must
// hold mu_.
BasketSnapshot Service::snapshotOfLocked() const {
  BasketSnapshot s;
  if (lines_.empty()) {
    s.OrderType = order_type_ == kTakeaway ? std::string(kTakeaway) : "";
  } else {
    size_t takeaway = 0;
    for (const auto& l : lines_) takeaway += l.OrderType == kTakeaway;
    // One takeaway line out of three gives "mixed", three out of three "takeaway", and none leaves
    // the type empty. With lines present, the basket's own order_type_ plays no part.
    if (takeaway > 0) s.OrderType = takeaway == lines_.size() ? "takeaway" : "mixed";
  }
  s.DiscountType = discount_type_;
  s.DiscountValue = discount_value_;
  s.DiscountPercentBP = discount_percent_bp_;
  s.CustomerID = customer_id_;
  s.CustomerName = customer_name_;
  s.TableID = table_id_;
  s.TableLabel = table_label_;
  s.Total = basket_.Total;
  s.DisplayNo = display_no_;
  s.TrackingToken = tracking_token_;
  s.CustomerLocale = customer_locale_;
  s.AddByHand = add_by_hand_;
  s.Lines.reserve(lines_.size());
  for (const auto& l : lines_) {
    // Filled by position, so the values must follow the order of SnapshotLine's members. Many
    // neighbours are strings, and two swapped ones would still compile.
    s.Lines.push_back({l.LineKey, l.SKU, l.Name, l.Qty, l.PriceCents, l.LineDiscount, l.ImageURL, l.ItemID,
                       l.VariantID, l.TaxRateBP, l.IsWeighed, l.TaxCodeID, l.Modifiers, l.QtyFromCode, l.NoMerge,
                       l.OrderType, l.KitchenSentQty, l.AgeRestricted, l.GiftVoucher, l.ItemType});
  }
  return s;
}

void Service::RestoreHeld(std::string_view id, std::string_view label, std::string_view created_at, bool claimed,
                          bool primary_synced, const BasketSnapshot& snap) {
  pos::PendingTender dropped;
  {
    Lock lk(mu_);
    dropped = restoreHeldLocked(lk, id, label, created_at, claimed, primary_synced, snap);
  }
  // Runs after the scope above has released mu_, so the handling of the replaced tender does not
  // happen under the basket's lock.
  handOff(std::string(kAbandonReplaced), dropped);
}

// Replaces what the basket holds with the snapshot and returns the tender that was pending, which
// the caller hands off once it has unlocked. The caller must hold mu_ through lk.
pos::PendingTender Service::restoreHeldLocked(Lock& lk, std::string_view id, std::string_view label,
                                              std::string_view created_at, bool claimed, bool primary_synced,
                                              const BasketSnapshot& snap) {
  // Taken out before the reset, so the old sale's tender is in hand whatever the reset clears.
  pos::PendingTender dropped = takePendingLocked();
  resetLocked();
  held_origin_ = {std::string(id), std::string(label), std::string(created_at), claimed, primary_synced};
  display_no_ = snap.DisplayNo;
  tracking_token_ = snap.TrackingToken;
  customer_locale_ = snap.CustomerLocale;
  add_by_hand_ = snap.AddByHand;
  // A "mixed" snapshot gives an empty basket type here; its takeaway lines carry their own type.
  const std::string basket_type = snap.OrderType == kTakeaway ? std::string(kTakeaway) : "";
  for (const auto& s : snap.Lines) {
    BasketLine l;
    l.LineKey = s.LineKey.empty() ? NewLineKey() : s.LineKey;
    l.SKU = s.SKU;
    l.Name = s.Name;
    l.Qty = s.Qty;
    l.PriceCents = s.PriceCents;
    l.LineDiscount = s.LineDiscount;
    l.ImageURL = s.ImageURL;
    l.ItemID = s.ItemID;
    l.VariantID = s.VariantID;
    l.TaxRateBP = s.TaxRateBP;
    l.TaxCodeID = s.TaxCodeID;
    l.IsWeighed = s.IsWeighed;
    l.SetModifiers(s.Modifiers);
    l.QtyFromCode = s.QtyFromCode;
    l.NoMerge = s.NoMerge;
    // A line without a type takes the basket's: takeaway in a takeaway snapshot, empty in a mixed
    // one.
    l.OrderType = s.OrderType.empty() ? basket_type : std::string(NormalizeOrderType(s.OrderType));
    l.KitchenSentQty = s.KitchenSentQty;
    l.AgeRestricted = s.AgeRestricted;
    l.ItemType = s.ItemType;
    l.GiftVoucher = s.GiftVoucher;
    lines_.push_back(std::move(l));
  }
  discount_type_ = snap.DiscountType;
  // Reading the JSON does not check the sign, so a negative discount is brought to zero here, as
  // is a negative percentage below.
  discount_value_ = snap.DiscountValue.IsNegative() ? Money() : snap.DiscountValue;
  discount_percent_bp_ = snap.DiscountPercentBP < 0 ? 0 : snap.DiscountPercentBP;
  ++gen_;
  customer_id_ = snap.CustomerID;
  customer_name_ = snap.CustomerName;
  // basket_ has its own copy of the customer, which must agree with the fields just set.
  basket_.CustomerID = customer_id_;
  basket_.CustomerName = customer_name_;
  order_type_ = basket_type;
  order_type_chosen_ = true;
  table_id_ = snap.TableID;
  table_label_ = snap.TableLabel;
  // Asked after the lines are in, so the answer concerns the restored sale and not the one it
  // replaced.
  if (!hasDineInLocked()) {
    // A pure takeaway basket is bound to no table.
    table_id_.clear();
    table_label_.clear();
  }
  // Comes last so that it covers the lines and discount set above. The snapshot's stored total is
  // not taken over; the basket works out its own.
  recomputeLocked(lk);
  return dropped;
}

// Returns a copy made under the lock, so a later restore does not change what the caller holds.
// The getters below do the same.
HeldOrigin Service::HeldOrigin() const {
  std::lock_guard lk(mu_);
  return held_origin_;
}

std::string Service::OrderDisplayNo() const {
  std::lock_guard lk(mu_);
  return display_no_;
}

std::string Service::OrderTrackingToken() const {
  std::lock_guard lk(mu_);
  return tracking_token_;
}

std::string Service::CustomerLocale() const {
  std::lock_guard lk(mu_);
  return customer_locale_;
}

void Service::SetCustomerLocale(std::string_view locale) {
  std::lock_guard lk(mu_);
  customer_locale_ = std::string(locale);
}

void Service::DismissAddByHand() {
  std::lock_guard lk(mu_);
  add_by_hand_.clear();
}

// Goods still to be added by hand count as content too, the same test by which KeptNow calls a
// basket open.
bool Service::HasItemsOrByHand() const {
  std::lock_guard lk(mu_);
  return !lines_.empty() || !add_by_hand_.empty();
}

// An empty basket takes no holder. Naming the same user again returns before changedLocked, so
// repeated calls do not raise the sequence number.
void Service::NoteHolder(std::string_view user_id) {
  std::lock_guard lk(mu_);
  if (lines_.empty() && add_by_hand_.empty()) return;
  if (holder_ == user_id) return;
  holder_ = std::string(user_id);
  changedLocked();
}

std::string Service::Holder() const {
  std::lock_guard lk(mu_);
  // A user still in holder_ is not reported once the basket is empty.
  if (lines_.empty() && add_by_hand_.empty()) return {};
  return holder_;
}

void Service::KeepWith(std::shared_ptr<BasketKeeper> keeper, uint64_t floor) {
  std::lock_guard lk(mu_);
  keeper_ = std::move(keeper);
  // The number never goes down: with 12 here and a floor of 40 it becomes 40, and the call below
  // makes it 41, so the present state is numbered above the floor.
  kept_seq_ = std::max(kept_seq_, floor);
  // What the basket holds now is kept too.
  changedLocked();
}

std::shared_ptr<BasketKeeper> Service::Keeper() const {
  std::lock_guard lk(mu_);
  return keeper_;
}

// Reads everything under one lock, so the number, snapshot, origin, holder and tender belong to
// the same moment. For an empty basket just the number is filled in and Open is false.
KeptState Service::KeptNow() const {
  std::lock_guard lk(mu_);
  KeptState k{.Seq = kept_seq_, .Open = !lines_.empty() || !add_by_hand_.empty()};
  if (!k.Open) return k;
  k.Snapshot = snapshotOfLocked();
  k.Origin = held_origin_;
  k.Holder = holder_;
  k.Tender = keptTenderLocked();
  return k;
}

// Copies the pointer and releases mu_ before Flush, which is given this basket: calling KeptNow or
// KeptSeq with the lock held would take it twice. The copy also keeps the keeper alive if KeepWith
// replaces it meanwhile.
void Service::KeepNow() {
  std::shared_ptr<BasketKeeper> keeper;
  {
    std::lock_guard lk(mu_);
    keeper = keeper_;
  }
  if (keeper) keeper->Flush(*this);
}

uint64_t Service::KeptSeq() const {
  std::lock_guard lk(mu_);
  return kept_seq_;
}

// The caller must hold mu_. The number goes up before the keeper is told. Changed runs under the
// lock, so it must not call methods that take it, such as KeptNow.
void Service::changedLocked() {
  ++kept_seq_;
  if (keeper_) keeper_->Changed();
}

// Counts the snapshot's lines alone; entries in AddByHand are not included.
int64_t SnapshotItemCount(const BasketSnapshot& s) {
  int64_t n = 0;
  for (const auto& l : s.Lines) n = AddItemCounts(n, LineItemCount(l.Qty, l.IsWeighed));
  return n;
}

// Falls back to line_count when the payload cannot be read, so a damaged snapshot still gives a
// number.
int64_t HeldItemCount(std::string_view payload, int64_t line_count) {
  auto snap = UnmarshalSnapshot(payload);
  return snap ? SnapshotItemCount(*snap) : line_count;
}

}  // namespace cv::pos
