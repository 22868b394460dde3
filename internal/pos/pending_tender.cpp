// The tender state of a basket: the guards between edits, abandons and a
// tender, the attempt id, and the payment legs a failed tender leaves.
#include "internal/pos/pending_tender.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/pos/kept_tender.h"
#include "internal/pos/line_key.h"
#include "internal/pos/service.h"

namespace cv::pos {

namespace {

// Past this many ids the handed-off set starts afresh; a basket's hand-offs
// that old no longer meet a running tender.
constexpr size_t kHandedOffLimit = 4096;

template <class Leg>
void mergeInto(std::vector<Leg>& out, const Leg& leg) {
  for (auto& have : out) {
    if (have.RequestID == leg.RequestID) {
      have = leg;
      return;
    }
  }
  out.push_back(leg);
}

}  // namespace

PendingTender MergePendingLegs(const PendingTender& existing, const PendingTender& added) {
  PendingTender out;
  for (const auto* list : {&existing.Captured, &added.Captured}) {
    for (const auto& leg : *list) mergeInto(out.Captured, leg);
  }
  std::unordered_set<std::string> captured;
  for (const auto& leg : out.Captured) captured.insert(leg.RequestID);
  for (const auto* list : {&existing.Unknown, &added.Unknown}) {
    for (const auto& leg : *list) {
      if (!captured.count(leg.RequestID)) mergeInto(out.Unknown, leg);
    }
  }
  return out;
}

// --- Guards ----------------------------------------------------------------------------

bool Service::BeginBasketEdit() {
  std::lock_guard lk(mu_);
  // A basket locked on a payment of open outcome is the sale that payment
  // was asked for: changed, the same payment asked again would no longer
  // cover it, and another would pay for it twice.
  if (tender_in_flight_ || !tender_lock_.Empty() || !pending_.Empty()) return false;
  ++basket_edits_;
  // The sale may change now: the tender asked of it no longer fits it.
  tender_asked_ = {};
  return true;
}

void Service::EndBasketEdit() {
  std::lock_guard lk(mu_);
  if (basket_edits_ == 0) return;
  if (--basket_edits_ == 0) idle_.notify_all();
}

bool Service::TryBeginTender() {
  Lock lk(mu_);
  if (tender_in_flight_) return false;
  // Set before waiting, so no new edit starts while the running ones end.
  tender_in_flight_ = true;
  if (idle_.wait_for(lk, tender_wait_, [&] { return basket_edits_ == 0; })) return true;
  tender_in_flight_ = false;
  return false;
}

void Service::EndTender() {
  std::lock_guard lk(mu_);
  tender_in_flight_ = false;
}

bool Service::TenderInFlight() const {
  std::lock_guard lk(mu_);
  return tender_in_flight_;
}

bool Service::BeginAbandon() {
  std::lock_guard lk(mu_);
  if (committing_) return false;
  ++abandons_;
  return true;
}

void Service::EndAbandon() {
  std::lock_guard lk(mu_);
  if (abandons_ == 0) return;
  if (--abandons_ == 0) idle_.notify_all();
}

bool Service::BeginTenderCommit(std::string_view attempt_id) {
  Lock lk(mu_);
  if (committing_) return false;
  committing_ = true;
  // An abandon that ran meanwhile has rotated or cleared the attempt; the
  // tender then learns here that its basket went away under it.
  if (idle_.wait_for(lk, tender_wait_, [&] { return abandons_ == 0; }) && !attempt_id.empty() &&
      attempt_id == tender_attempt_id_) {
    return true;
  }
  committing_ = false;
  return false;
}

void Service::EndTenderCommit() {
  std::lock_guard lk(mu_);
  committing_ = false;
}

void Service::setTenderWaitForTest(std::chrono::milliseconds wait) {
  std::lock_guard lk(mu_);
  tender_wait_ = wait;
}

// --- Attempt and lock ------------------------------------------------------------------

std::string Service::TenderAttemptID() {
  std::lock_guard lk(mu_);
  if (tender_attempt_id_.empty()) {
    tender_attempt_id_ = NewLineKey();
    changedLocked();
  }
  return tender_attempt_id_;
}

bool Service::TenderAttemptIs(std::string_view attempt_id) const {
  std::lock_guard lk(mu_);
  return !attempt_id.empty() && attempt_id == tender_attempt_id_;
}

bool Service::RotateTenderAttemptIDIf(std::string_view attempt_id) {
  std::lock_guard lk(mu_);
  if (attempt_id.empty() || attempt_id != tender_attempt_id_) return false;
  tender_attempt_id_.clear();
  tender_lock_ = {};
  pending_ = {};
  // Every key of the next attempt is new.
  spent_leg_keys_.clear();
  changedLocked();
  return true;
}

std::string Service::TenderLock() const {
  std::lock_guard lk(mu_);
  return tender_lock_.Signature;
}

TenderRecord Service::LockedTender() const {
  std::lock_guard lk(mu_);
  return tender_lock_;
}

void Service::LockTender(TenderRecord tender, std::vector<CapturedLeg> captured, std::vector<UnknownLeg> unknown) {
  std::lock_guard lk(mu_);
  pos::PendingTender added{std::move(captured), std::move(unknown)};
  const bool same = tender.Signature == tender_lock_.Signature;
  pending_ = MergePendingLegs(same ? pending_ : pos::PendingTender{}, added);
  // The latest press of the tender is the one asked again.
  tender_lock_ = std::move(tender);
  changedLocked();
}

void Service::NoteTenderAsked(TenderRecord tender) {
  std::lock_guard lk(mu_);
  tender_asked_ = std::move(tender);
}

TenderRecord Service::TenderAsked() const {
  std::lock_guard lk(mu_);
  return tender_asked_;
}

pos::PendingTender Service::PendingTender() const {
  std::lock_guard lk(mu_);
  return pending_;
}

pos::PendingTender Service::SettleTender() {
  std::lock_guard lk(mu_);
  pos::PendingTender out = std::move(pending_);
  pending_ = {};
  tender_lock_ = {};
  changedLocked();
  return out;
}

bool Service::HasPendingTender() const {
  std::lock_guard lk(mu_);
  return !tender_lock_.Empty() || !pending_.Empty();
}

bool Service::HeldOnOpenPayment() const {
  std::lock_guard lk(mu_);
  return !tender_lock_.Empty() && !pending_.Unknown.empty();
}

std::vector<CapturedLeg> Service::NotHandedOff(const std::vector<CapturedLeg>& legs) const {
  std::lock_guard lk(mu_);
  std::vector<CapturedLeg> out;
  for (const auto& l : legs) {
    if (!handed_off_.count(l.RequestID)) out.push_back(l);
  }
  return out;
}

void Service::SpendLegKeys(const std::vector<CapturedLeg>& given_back) {
  std::lock_guard lk(mu_);
  for (const auto& l : given_back) {
    if (!l.RequestID.empty()) spent_leg_keys_.insert(l.RequestID);
  }
  changedLocked();
}

void Service::SpendLegKey(const std::string& declined) {
  std::lock_guard lk(mu_);
  if (!declined.empty()) spent_leg_keys_.insert(declined);
  changedLocked();
}

std::string Service::UnspentLegKey(std::string key) const {
  std::lock_guard lk(mu_);
  if (!spent_leg_keys_.count(key)) return key;
  for (int n = 2;; ++n) {
    std::string next = fmt::format("{}:{}", key, n);
    if (!spent_leg_keys_.count(next)) return next;
  }
}

void Service::MarkTapPaid(std::string_view request_id, std::string_view brand, std::string_view last4) {
  std::lock_guard lk(mu_);
  for (auto& l : pending_.Unknown) {
    if (l.RequestID != request_id) continue;
    l.TapPaid = true;
    l.TapBrand = std::string(brand);
    l.TapLast4 = std::string(last4);
  }
  changedLocked();
}

void Service::SetTapReason(std::string_view request_id, std::string_view reason) {
  std::lock_guard lk(mu_);
  for (auto& l : pending_.Unknown) {
    if (l.RequestID == request_id) l.TapReason = std::string(reason);
  }
  changedLocked();
}

// --- Dropping legs ---------------------------------------------------------------------

void Service::SetAbandonedTenderHandler(std::shared_ptr<const AbandonedTenderHandler> handler) {
  std::lock_guard lk(mu_);
  abandon_handler_ = std::move(handler);
}

pos::PendingTender Service::takePendingLocked() {
  pos::PendingTender out = std::move(pending_);
  pending_ = {};
  tender_attempt_id_.clear();
  tender_lock_ = {};
  spent_leg_keys_.clear();
  under_way_.reset();
  changedLocked();
  for (const auto& l : out.Captured) {
    if (handed_off_.size() > kHandedOffLimit) handed_off_.clear();
    handed_off_.insert(l.RequestID);
  }
  return out;
}

void Service::handOff(const AbandonReason& reason, const pos::PendingTender& legs) {
  if (legs.Empty()) return;
  std::shared_ptr<const AbandonedTenderHandler> handler;
  {
    std::lock_guard lk(mu_);
    handler = abandon_handler_;
  }
  if (!handler) return;
  AbandonResult result = handler->Abandoned(reason, legs);
  std::lock_guard lk(mu_);
  abandon_notice_ = result;
}

void Service::AbandonTender(const AbandonReason& reason) {
  pos::PendingTender legs;
  {
    std::lock_guard lk(mu_);
    legs = takePendingLocked();
  }
  handOff(reason, legs);
}

void Service::NoteLegUnderWay(LegUnderWay leg) {
  {
    std::lock_guard lk(mu_);
    under_way_ = std::move(leg);
    changedLocked();
  }
  KeepNow();
}

void Service::EndLegUnderWay() {
  {
    std::lock_guard lk(mu_);
    if (!under_way_) return;
    under_way_.reset();
    changedLocked();
  }
  // At once as well: a till stopped after the last answer finds the payment
  // as the tender left it (locked, or taken and on its way to the sale),
  // never still under way.
  KeepNow();
}

void Service::RestoreKeptTender(const KeptTender& kept) {
  KeptTender t = TenderAfterStop(kept);
  if (t.Empty()) return;
  std::lock_guard lk(mu_);
  tender_attempt_id_ = t.AttemptID;
  tender_lock_ = t.Lock;
  pending_ = std::move(t.Pending);
  spent_leg_keys_ = {t.SpentKeys.begin(), t.SpentKeys.end()};
  under_way_.reset();
  changedLocked();
}

KeptTender Service::keptTenderLocked() const {
  KeptTender t;
  t.Lock = tender_lock_;
  t.Pending = pending_;
  t.UnderWay = under_way_;
  if (t.Empty()) return {};
  t.AttemptID = tender_attempt_id_;
  t.SpentKeys = {spent_leg_keys_.begin(), spent_leg_keys_.end()};
  std::sort(t.SpentKeys.begin(), t.SpentKeys.end());
  return t;
}

std::optional<AbandonResult> Service::TakeAbandonNotice() {
  std::lock_guard lk(mu_);
  auto out = abandon_notice_;
  abandon_notice_.reset();
  return out;
}

pos::Basket Service::viewLocked() const {
  pos::Basket view = basket_;
  view.AddByHand = add_by_hand_;
  if (tender_lock_.Empty()) return view;
  for (const auto& l : pending_.Unknown) {
    if (!l.Tap) continue;
    pos::TapPanel p;
    p.Method = l.MethodID;
    p.Amount = l.Amount;
    if (l.TapPaid) {
      p.State = "paid_already";
      p.Brand = l.TapBrand;
      p.Last4 = l.TapLast4;
    } else {
      p.State = "pending";
      p.Reason = l.TapReason;
    }
    view.TapPanel = std::move(p);
    break;
  }
  if (view.TapPanel) return view;
  for (const auto& l : pending_.Unknown) {
    if (!view.HeldPayment) view.HeldPayment = HeldPaymentPanel{.Method = l.MethodID};
    view.HeldPayment->Amount = view.HeldPayment->Amount.Add(l.Amount);
  }
  return view;
}

}  // namespace cv::pos
